/*
 * Decides whether an unpacked folder can replace the running program. check_unpacked_bundle looks
 * at the program's file type and owner execute bit, passes it to check_program_runs_here for its
 * ELF header, then reads the marker and compares version and platform. The first failing step
 * returns its error, so later steps can rely on earlier ones. Both files are judged from a bounded
 * number of bytes, and the program is not started. Writer and parser of the marker share the same
 * three sentence pieces, so a change of wording reaches both together.
 */
#include "updater/bundle_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "updater/install_location.h"
#include "updater/manifest.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerStart = "Orvel Stream ";
constexpr std::string_view kMarkerMiddle = ", portable bundle for ";
constexpr std::string_view kMarkerEnd = ". This folder updates itself in place.";
// A marker is one sentence; anything longer is not one.
constexpr size_t kMaxMarkerBytes = 4096;

// This build's processor, as an ELF header names it (the same ladder as target_arch()).
constexpr uint16_t kThisMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
    EM_RISCV;
#else
#error "name this processor's ELF machine for the update check"
#endif
// Taken from this build's pointer width, so a 64-bit build refuses a 32-bit program even where the
// kernel could run both.
constexpr unsigned char kThisClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kThisByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The names serve error texts only; the check compares the numbers, so a processor absent from
// this list is still told apart.
std::string machine_name(uint16_t machine) {
    switch (machine) {
        case EM_X86_64: return "x86_64";
        case EM_AARCH64: return "aarch64";
        case EM_386: return "i686";
        case EM_ARM: return "armv7";
        case EM_RISCV: return "riscv";
        default: return "ELF machine " + std::to_string(machine);
    }
}

std::string class_name(unsigned char elf_class) { return elf_class == ELFCLASS64 ? "64-bit" : "32-bit"; }

Result<std::string> read_marker(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(std::string("the bundle holds no ") + kBundleMarker);
    // One byte more than allowed, so an overlong file shows itself: a file of 5000 bytes yields
    // 4097 here, which parse_bundle_marker refuses by size, while one of exactly 4096 passes that
    // test.
    std::string text(kMaxMarkerBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // End of file and a failed read both end the loop. A text cut off inside the sentence is
        // then refused by the parser.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

}  // namespace

std::string bundle_marker_text(std::string_view version, std::string_view platform) {
    std::string out(kMarkerStart);
    out += version;
    out += kMarkerMiddle;
    out += platform;
    out += kMarkerEnd;
    return out;
}

Result<BundleMarker> parse_bundle_marker(std::string_view text) {
    const Error not_ours("the bundle's marker is not one `make package` writes");
    if (text.size() > kMaxMarkerBytes) return not_ours;
    // Without a line break find gives npos, and substr then takes the whole text. Later lines are
    // ignored, though they count towards the size limit.
    const std::string_view line = text.substr(0, text.find('\n'));
    if (line.substr(0, kMarkerStart.size()) != kMarkerStart) return not_ours;
    const std::string_view rest = line.substr(kMarkerStart.size());
    const size_t middle = rest.find(kMarkerMiddle);
    if (middle == std::string_view::npos) return not_ours;
    const std::string_view version = rest.substr(0, middle);
    const std::string_view tail = rest.substr(middle + kMarkerMiddle.size());
    // The first dot ends the platform, so a platform cannot contain one; a version can, being cut
    // off earlier. In "linux-x86_64. This folder…" the dot is at 12, leaving a 12-character
    // platform. What follows must equal kMarkerEnd exactly, so even a trailing blank or carriage
    // return is refused.
    const size_t end = tail.find('.');
    if (end == std::string_view::npos || tail.substr(end) != kMarkerEnd) return not_ours;
    const std::string_view platform = tail.substr(0, end);
    if (version.empty() || platform.empty() || version.find(' ') != std::string_view::npos ||
        platform.find(' ') != std::string_view::npos) {
        return not_ours;
    }
    return BundleMarker{std::string(version), std::string(platform)};
}

Status check_program_runs_here(const fs::path& program) {
    // e_ident, e_type and e_machine: the same 20 bytes in 32-bit and 64-bit headers.
    unsigned char header[EI_NIDENT + 4] = {};
    const int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error("the bundle's program cannot be read: " + Error::last_os().message());
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file shorter than 20 bytes fails here, before the zeros left in the buffer could be taken
    // for header fields.
    if (got < sizeof header || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
        return Error("the bundle's program is not an ELF program");
    }
    if (header[EI_CLASS] != kThisClass) {
        // class_name calls everything but ELFCLASS64 32-bit, so a value that is neither class gets
        // its own wording.
        const std::string what = header[EI_CLASS] == ELFCLASS32 || header[EI_CLASS] == ELFCLASS64
                                     ? "a " + class_name(header[EI_CLASS]) + " program"
                                     : "of an unknown ELF class";
        return Error("the bundle's program is " + what + "; this machine runs " + class_name(kThisClass) + " ones");
    }
    if (header[EI_DATA] != kThisByteOrder) {
        return Error("the bundle's program is built for a machine of the other byte order");
    }
    uint16_t type = 0;
    uint16_t machine = 0;
    // These two-byte fields, at offsets 16 and 18, are copied in this machine's byte order. That
    // is right only because EI_DATA was compared first; keep that order.
    std::memcpy(&type, header + EI_NIDENT, sizeof type);
    std::memcpy(&machine, header + EI_NIDENT + 2, sizeof machine);
    if (machine != kThisMachine) {
        return Error("the bundle's program is built for " + machine_name(machine) + ", not for this machine (" +
                     machine_name(kThisMachine) + ")");
    }
    // Position-independent executables carry ET_DYN, so it is accepted beside ET_EXEC; object
    // files and core dumps are refused.
    if (type != ET_EXEC && type != ET_DYN) {
        return Error("the bundle's program is not an executable (ELF type " + std::to_string(type) + ")");
    }
    return {};
}

Status check_unpacked_bundle(const fs::path& bundle, const std::string& program_name, std::string_view version) {
    struct stat st {};
    const fs::path program = bundle / program_name;
    // lstat describes a link itself, not its target, so a link under the program's name fails
    // S_ISREG.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        return Error("the bundle holds no program " + program_name);
    }
    if (auto runs = check_program_runs_here(program); !runs) return runs;

    const fs::path marker_file = bundle / kBundleMarker;
    // The type is tested before read_marker opens the file: opening a FIFO for reading would wait
    // for a writer.
    if (::lstat(marker_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error(std::string("the bundle holds no ") + kBundleMarker);
    }
    auto text = read_marker(marker_file);
    if (!text) return text.error();
    auto marker = parse_bundle_marker(*text);
    if (!marker) return marker.error();
    if (marker->version != version) {
        return Error("the bundle's marker says version " + marker->version + ", not " + std::string(version));
    }
    if (marker->platform != platform_key()) {
        return Error("the bundle's marker says it is for " + marker->platform + ", not for " + platform_key());
    }
    return {};
}

}  // namespace orvel::updater
