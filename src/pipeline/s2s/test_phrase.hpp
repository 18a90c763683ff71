#pragma once
// The known piece of speech the engine self-test plays through an engine: an English phrase of a
// few seconds, spoken by espeak-ng when the program is built (make_test_phrase.sh) and embedded in
// the executable as a 16 kHz mono 16-bit WAV file.

#include <span>
#include <vector>

namespace pipeline::s2s {

// The phrase as 16 kHz mono samples (each 16-bit value / 32768), the form of the live-audio
// chunks. Decoded on every call. Throws OvError "embedded wav: {}" if the embedded file is unreadable.
std::vector<float> test_phrase_samples();

// The samples of a 16-bit PCM WAV file: checks "RIFF"/"WAVE", needs a "fmt " chunk before the
// "data" chunk, skips any other chunk; a trailing partial sample is ignored. Rate and channel count
// are not checked. Throws OvError with the reason.
std::vector<float> read_wav_pcm16(std::span<const unsigned char> bytes);

}  // namespace pipeline::s2s
