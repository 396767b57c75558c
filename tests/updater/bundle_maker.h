// Builds .tar.gz bundles for the updater tests with libarchive, entry by entry, so a test can
// write exactly the paths and links it wants, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

namespace orvel::testing {

// The folders an update left in `parent` for the bundle it replaced (".orvelstream.previous-XXXXXX",
// a name made when the folder was).
inline std::vector<std::filesystem::path> previous_bundles(const std::filesystem::path& parent) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(".orvelstream.previous", 0) == 0) found.push_back(it->path());
    }
    return found;
}

struct BundleEntry {
    enum class Type { File, Folder, Link, HardLink, Fifo };
    std::string path;
    Type type = Type::File;
    std::string content;  // File: the bytes; Link, HardLink: the target
    unsigned mode = 0644;

    static BundleEntry file(std::string path, std::string content, unsigned mode = 0644) {
        return {std::move(path), Type::File, std::move(content), mode};
    }
    static BundleEntry folder(std::string path) { return {std::move(path), Type::Folder, "", 0755}; }
    static BundleEntry link(std::string path, std::string target) {
        return {std::move(path), Type::Link, std::move(target), 0777};
    }
    static BundleEntry hard_link(std::string path, std::string target) {
        return {std::move(path), Type::HardLink, std::move(target), 0644};
    }
    static BundleEntry fifo(std::string path) { return {std::move(path), Type::Fifo, "", 0644}; }
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The processor of this build as an ELF header names it, and one that is not this machine's.
#if defined(__x86_64__)
inline constexpr uint16_t kThisElfMachine = EM_X86_64;
inline constexpr uint16_t kOtherElfMachine = EM_AARCH64;
#else
inline constexpr uint16_t kThisElfMachine = EM_AARCH64;
inline constexpr uint16_t kOtherElfMachine = EM_X86_64;
#endif

// A program file the updater takes for an executable of `machine` and `elf_class`: an ELF header
// (what the check reads) followed by `text`, which tells copies apart. Never run.
inline std::string elf_program(const std::string& text, uint16_t machine = kThisElfMachine,
                               unsigned char elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elf_class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + text;
}

inline void make_bundle(const std::filesystem::path& out, const std::vector<BundleEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case BundleEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case BundleEntry::Type::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case BundleEntry::Type::Link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case BundleEntry::Type::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case BundleEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
        }
        if (e.type == BundleEntry::Type::File && !e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace orvel::testing
