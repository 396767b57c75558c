// Prints what keeping secrets out of core dumps costs, both ways the program could: a secret in
// pages of its own marked MADV_DONTDUMP (SecretText, made and released), against an ordinary
// string; and marking the whole process not dumpable and dumpable again (prctl), which the program
// does not do: the desktop portal refuses every call of a process that is not dumpable.
//
//   build/tests/core/bench_secret_text
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/secret_text.h"

namespace {

template <class F>
double ns_each(int n, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main() {
    const std::string token(48, 't');
    volatile size_t sink = 0;
    const int n = 200000;
    const double secret = ns_each(n, [&](int) { sink = sink + orvel::SecretText(token).size(); });
    const double plain = ns_each(n, [&](int) { sink = sink + std::string(token).size(); });
    const double dumpable = ns_each(n, [](int i) { ::prctl(PR_SET_DUMPABLE, i % 2, 0, 0, 0); });
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

    const long before = max_rss_kib();
    std::vector<orvel::SecretText> held;
    for (int i = 0; i < 100; ++i) held.emplace_back(token);
    const long after = max_rss_kib();

    std::printf("48-byte secret, made and released: SecretText %.0f ns, std::string %.0f ns\n", secret, plain);
    std::printf("100 SecretTexts held: %ld KiB resident more (a page each)\n", after - before);
    std::printf("prctl(PR_SET_DUMPABLE) toggled: %.0f ns a call\n", dumpable);
    std::printf("out of dumps here: %s\n", held.front().kept_out_of_dumps() ? "yes" : "no");
    return sink == 0 ? 1 : 0;
}
