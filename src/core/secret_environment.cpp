/*
 * Moves the secret variables out of the process environment into one kept object, and builds an
 * environment that has them again for a program that needs them. take_secret_environment must run
 * first; until then the kept slots are empty.
 */
#include "core/secret_environment.h"

#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace orvel {
namespace {

SecretEnvironment& kept() {
    static SecretEnvironment secrets;
    return secrets;
}

// The cases must follow the order of kSecretVariables, as callers pass its index.
std::optional<SecretText>& slot(SecretEnvironment& s, size_t i) {
    switch (i) {
        case 0: return s.whip_url;
        case 1: return s.whip_token;
        default: return s.ice_servers;
    }
}

}  // namespace

// Run it before other threads use the environment, which unsetenv changes without a lock. A second
// call finds the variables gone and keeps the earlier values.
const SecretEnvironment& take_secret_environment() {
    SecretEnvironment& secrets = kept();
    for (size_t i = 0; i < kSecretVariables.size(); ++i) {
        if (char* value = std::getenv(kSecretVariables[i]); value != nullptr) {
            slot(secrets, i) = SecretText(value);
            // unsetenv only drops the pointer: the text would stay where the kernel put it, in
            // the stack's top page, and so in a core dump.
            ::explicit_bzero(value, std::strlen(value));
            ::unsetenv(kSecretVariables[i]);
        }
    }
    return secrets;
}

const SecretEnvironment& secret_environment() { return kept(); }

std::vector<std::string> environment_with_secrets() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        bool secret = false;
        for (const char* name : kSecretVariables) {
            const size_t n = std::strlen(name);
            // The '=' test keeps a longer name that merely begins with a secret's name.
            secret = secret || (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=');
        }
        if (!secret) entries.emplace_back(*e);
    }
    SecretEnvironment& secrets = kept();
    for (size_t i = 0; i < kSecretVariables.size(); ++i) {
        if (const auto& value = slot(secrets, i)) {
            entries.push_back(std::string(kSecretVariables[i]) + "=" + std::string(value->view()));
        }
    }
    return entries;
}

// The null at the end is what exec expects. entries_ must stay unchanged afterwards, because the
// pointers lead into its strings.
EnvironmentBlock::EnvironmentBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
    pointers_.reserve(entries_.size() + 1);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

}  // namespace orvel
