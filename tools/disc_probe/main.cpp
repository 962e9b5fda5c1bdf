// disc_probe: what the runtime sees in a disc image (BIN, CUE, ISO or CHD):
// the mount decision, serial, region, track table and TOC fingerprint.
//
//   disc_probe IMAGE [EXPECTED_SERIAL]
#include <cstdio>
#include <string>

#include "media/disc_image.h"
#include "media/disc_probe.h"
#include "media/mount.h"

// Resolves and probes the image named on the command line, then prints the results as labelled
// lines on standard output. The track rows come from a separate open of the resolved mount path,
// not from the probe result.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: disc_probe IMAGE [EXPECTED_SERIAL]\n");
        return 2;
    }
    const std::string expected = argc == 3 ? argv[2] : "";
    const MountResult mount = disc_resolve_mount(argv[1]);
    const DiscProbeResult r = disc_probe(argv[1], expected, 0, 0, 0, nullptr);

    std::printf("mount: %s\n", mount.mount_path.string().c_str());
    std::printf("data: %s\n", mount.data_path.string().c_str());
    std::printf("message: %s\n", mount.message.c_str());
    std::printf("volume: %s\n", r.volume_label.c_str());
    std::printf("serial: %s\n", r.serial.c_str());
    std::printf("region: %s\n", r.region.c_str());
    // Printed only when the probe reports that it had a serial to compare with.
    if (r.serial_expected) std::printf("expected serial confirmed: %s\n", r.serial_confirmed ? "yes" : "no");
    std::printf("tracks: %d\n", r.tracks);
    std::printf("leadout: %u\n", r.leadout);

    DiscImage image;
    // If this open fails, the track rows are left out and the exit status is unaffected.
    if (disc_image_open(image, mount.mount_path)) {
        for (const DiscTrack& t : image.tracks)
            std::printf("track %02u %-5s index0 %u start %u\n", t.number, t.is_audio ? "audio" : "data",
                        t.index0_lba, t.start_lba);
        disc_image_release(image);
    }
    std::printf("fingerprint: %s\n", r.toc_fingerprint.c_str());
    if (!r.error.empty()) std::printf("error: %s\n", r.error.c_str());
    // Either kind of successful open counts as success, even if an error line was printed; 2 is
    // kept for wrong usage.
    return r.toc_opened || r.image_opened ? 0 : 1;
}
