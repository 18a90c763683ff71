// ovhal-host: loads a plug-in bundle the way the stand-in audio server does.
//   ovhal-host devices BUNDLE    lists the published devices with their UIDs and streams
//   ovhal-host loopback BUNDLE   plays a tone into device 3's output and checks it comes back
//                                from the input; exit status 0 when it does
#include "platform/plugin_host/host.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace platform::plugin_host;

namespace {

// Fixed object ids that the plug-in must publish for the loopback check; the devices command looks
// its ids up instead.
constexpr OvObjectID kDevice = 3;
constexpr OvObjectID kInputStream = 4;
constexpr OvObjectID kOutputStream = 7;

int devices(PlugIn& plugin) {
    for (OvObjectID id : plugin.get_ids(kOvObjectPlugIn, address(kOvPropDeviceList))) {
        // Stays 0 when the property cannot be read, so such a device is listed as visible. A
        // failed name or UID throws HostError instead and ends the listing.
        uint32_t hidden = 0;
        plugin.get_value(id, address(kOvPropIsHidden), &hidden);
        std::printf("device %u: \"%s\" uid=%s%s streams=", id, plugin.get_text(id, address(kOvPropName)).c_str(),
                    plugin.get_text(id, address(kOvPropDeviceUID)).c_str(), hidden ? " hidden" : "");
        for (OvObjectID s : plugin.get_ids(id, address(kOvPropStreams))) std::printf("%u ", s);
        std::printf("\n");
    }
    return 0;
}

int loopback(PlugIn& plugin) {
    constexpr uint32_t frames = 512;
    constexpr int cycles = 200;  // crosses the ring's end once
    if (plugin.start_io(kDevice) != kOvNoError) {
        std::fprintf(stderr, "StartIO failed\n");
        return 1;
    }
    std::vector<float> out(frames * 2), in(frames * 2);
    double worst = 0;
    for (int c = 0; c < cycles; ++c) {
        // The absolute frame position, so the sine's phase runs on across cycles instead of
        // restarting at each buffer. Cycle 199 starts at frame 101888.
        const double t = double(c) * frames;
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = 0.5f * std::sin(2.0 * M_PI * 440.0 * (t + i) / 48000.0);
            out[2 * i] = out[2 * i + 1] = v;
        }
        // Write and read use the same sample times, so the read asks for the very frames just
        // written.
        const CycleTimes times{t, t, t};
        const OvStatus w = plugin.write(kDevice, kOutputStream, frames, times, out.data());
        const OvStatus r = plugin.read(kDevice, kInputStream, frames, times, in.data());
        if (w != kOvNoError || r != kOvNoError) {
            std::fprintf(stderr, "cycle %d: write %s read %s\n", c, fourcc_text(w).c_str(), fourcc_text(r).c_str());
            plugin.stop_io(kDevice);
            return 1;
        }
        // Keeps the largest difference over both channels and all cycles, so one bad sample is
        // enough to fail.
        for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, double(std::fabs(in[i] - out[i])));
    }
    plugin.stop_io(kDevice);
    // Leaves room for float rounding, about 3e-8 near the 0.5 peak, while silence would differ by
    // about 0.5.
    if (worst > 1e-6) {
        std::fprintf(stderr, "loopback differs by %g\n", worst);
        return 1;
    }
    std::printf("loopback ok: %d cycles of %u frames\n", cycles, frames);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "devices") != 0 && std::strcmp(argv[1], "loopback") != 0)) {
        std::fprintf(stderr, "usage: ovhal-host devices|loopback BUNDLE\n");
        return 2;
    }
    // Lets queued blocks run without this program calling run_queue(). It is set before the load
    // and reset after the PlugIn is gone.
    ovplat_queue_set_threaded(true);
    int rc = 1;
    try {
        // Declared inside the try, so when a HostError skips unload() the destructor still runs
        // before the handler prints.
        PlugIn plugin;
        plugin.load(argv[2]);
        rc = std::strcmp(argv[1], "devices") == 0 ? devices(plugin) : loopback(plugin);
        plugin.unload();
    } catch (const HostError& e) {
        std::fprintf(stderr, "ovhal-host: %s\n", e.what());
        rc = 1;
    }
    ovplat_queue_set_threaded(false);
    return rc;
}
