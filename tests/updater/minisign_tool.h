// Debian's minisign, run by the tests to make real keys and signatures, as a release would.
#pragma once

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater/bundle_maker.h"
#include "updater/manifest.h"
#include "updater/signed_release.h"

namespace orvel::testing {

inline void run_tool(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A key pair made by `minisign -G` without a password, in `folder`.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKey generate(const std::filesystem::path& folder, const std::string& name) {
        MinisignKey k{folder / (name + ".pub"), folder / (name + ".key")};
        run_tool({"minisign", "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
        return k;
    }

    // The public key as the program carries it: base64 of the whole key file.
    std::string public_base64() const { return base64(read_file(public_file)); }

    // Signs `file` (prehashed, or legacy when asked) and returns the .minisig text.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "") const {
        const std::string sig = file.string() + ".minisig";
        std::vector<std::string> argv = {"minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig};
        if (legacy) argv.insert(argv.begin() + 2, "-l");
        if (!trusted_comment.empty()) {
            argv.push_back("-t");
            argv.push_back(trusted_comment);
        }
        run_tool(argv);
        return read_file(sig);
    }

    // Signs `file` the way `make package` signs a release: the trusted comment names the file, the
    // version and the platform (this machine's unless given).
    std::string sign_release(const std::filesystem::path& file, const std::string& version,
                             const std::string& platform = updater::platform_key(), bool legacy = false) const {
        return sign(file, legacy, updater::release_comment(file.filename().string(), version, platform));
    }
};

}  // namespace orvel::testing
