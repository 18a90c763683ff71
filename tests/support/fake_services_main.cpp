// ov_fake_services: local stand-ins of the outside speech services for whole-program runs (the
// browser scenarios and scripts/demo). Each fake listens on loopback with TLS under the test CA,
// speaks its service's real protocol, and answers a heard sentence with a fixed translation spoken
// as a known signal, so a test can find the translated voice again in what the meeting heard.
//
// Prints one "NAME URL" line per service, then "ca PATH" and "ready", and serves until its standard
// input closes or it is terminated. The program is pointed at the fakes by its base-address
// variables and made to trust the CA with SSL_CERT_FILE.
//
//   openai-realtime  (OV_OPENAI_REALTIME_BASE) realtime translation: after the first appended audio
//                    of a connection, the source and translated transcripts and the signal as
//                    24 kHz PCM; "session.closed" answers "session.close".
//   soniox           (OV_SONIOX_BASE) captions: after some audio, final tokens of the sentence and
//                    its translation; "finished" answers the end of audio.
//   openai-http      (OV_OPENAI_API_BASE) the HTTP routes (speech, transcription, chat): not served
//                    yet; every request is answered 503, so nothing the program asks leaves the
//                    machine.
//
// The signal (see kSignalTones): three tones of 200 ms each at half scale, 523, 784 and 1175 Hz.

#include <csignal>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/pipeline/soniox_peer.hpp"
#include "support/test_certs.hpp"

namespace {

using nlohmann::json;
namespace ws = test_support::ws;
using test_support::FakeWsServer;
using test_support::TlsMode;
using test_support::WsFrame;
using test_support::WsScript;

constexpr double kSignalTones[] = {523.25, 783.99, 1174.66};
constexpr double kToneSeconds = 0.2;
constexpr const char* kSourceText = "Good morning, everyone.";
constexpr const char* kTranslatedText = "大家早上好。";

std::string base64(const std::string& bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The signal as 16-bit little-endian PCM at `rate`, with 10 ms ramps so the tone edges do not click.
std::string signal_pcm16(int rate) {
  std::string out;
  const auto per_tone = static_cast<int>(kToneSeconds * rate);
  const int ramp = rate / 100;
  for (double f : kSignalTones) {
    for (int i = 0; i < per_tone; ++i) {
      double gain = 0.5;
      if (i < ramp) gain *= static_cast<double>(i) / ramp;
      if (per_tone - i < ramp) gain *= static_cast<double>(per_tone - i) / ramp;
      const auto v = static_cast<std::int16_t>(std::lround(gain * 32767.0 * std::sin(2.0 * M_PI * f * i / rate)));
      out.push_back(static_cast<char>(v & 0xff));
      out.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  return out;
}

std::string event(std::string_view type, std::string_view field, std::string_view value) {
  return json{{"type", type}, {field, value}}.dump();
}

WsScript openai_realtime_script() {
  const std::string pcm = signal_pcm16(24000);
  WsScript s;
  // The session set-up, then one appended chunk: the service has heard the start of a sentence.
  s.steps = {ws::await_frames(2), ws::send_text(R"({"type":"session.created"})"),
             ws::send_text(event("session.input_transcript.delta", "delta", kSourceText)),
             ws::send_text(event("session.output_transcript.delta", "delta", kTranslatedText))};
  // 100 ms of speech per delta, as the service streams it.
  constexpr std::size_t kChunk = 2400 * 2;
  for (std::size_t at = 0; at < pcm.size(); at += kChunk) {
    s.steps.push_back(ws::send_text(event("session.output_audio.delta", "delta", base64(pcm.substr(at, kChunk)))));
  }
  s.steps.push_back(ws::on_each_frame([](const WsFrame& f) {
    std::vector<ws::Step> out;
    if (f.data == R"({"type":"session.close"})") out.push_back(ws::send_text(R"({"type":"session.closed"})"));
    return out;
  }));
  return s;
}

WsScript soniox_script() {
  namespace sx = test_support::soniox;
  WsScript s;
  // The configuration, then about a second of audio before the sentence is final.
  s.steps = {ws::await_frames(12), ws::send_text(sx::tokens({{kSourceText}, {kTranslatedText, true, true}})),
             sx::on_end_of_audio({ws::send_text(sx::finished())})};
  return s;
}

std::string base_of(const FakeWsServer& server) {
  std::string url = server.url("");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

int main() {
  // The caller ends the fakes by closing the pipe or by a signal; either way the process exits.
  std::signal(SIGPIPE, SIG_IGN);
  FakeWsServer openai(TlsMode::Localhost);
  openai.set_script(openai_realtime_script());
  FakeWsServer soniox(TlsMode::Localhost);
  soniox.set_script(soniox_script());

  test_support::FakeHttpServer openai_http(TlsMode::Localhost);
  openai_http.set_handler([](const test_support::HttpRequest&) {
    return test_support::HttpReply::json(503, R"({"error":{"message":"not served by the local fakes"}})");
  });
  std::string http_base = openai_http.url("/v1");

  std::cout << "openai-realtime " << base_of(openai) << "\n"
            << "openai-http " << http_base << "\n"
            << "soniox " << base_of(soniox) << "\n"
            << "ca " << test_support::test_ca_path() << "\n"
            << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
