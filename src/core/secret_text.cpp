/*
 * Keeps each non-empty text in one anonymous private mapping with a single owner. Copying maps
 * fresh pages, while moving hands the mapping over and leaves the source empty, so no mapping is
 * released twice. An empty text maps nothing.
 */
#include "core/secret_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace orvel {

SecretText::SecretText(std::string_view text) {
    if (text.empty()) return;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t wanted = text.size() + 1;  // with a terminating NUL for c_str()
    // Rounds up to whole pages: with 4096-byte pages, 4095 characters and their NUL fit in one,
    // 4096 characters take two.
    const size_t mapped = (wanted + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Comes before the copy, so that where the advice succeeds the text is never in pages a dump
    // includes.
    out_of_dumps_ = ::madvise(p, mapped, MADV_DONTDUMP) == 0;
    data_ = static_cast<char*>(p);
    mapped_ = mapped;
    size_ = text.size();
    std::memcpy(data_, text.data(), text.size());
    data_[size_] = '\0';
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      out_of_dumps_(std::exchange(other.out_of_dumps_, false)) {}

SecretText& SecretText::operator=(const SecretText& other) {
    // The copy is built first, so a failed mapping throws with the old text still in place.
    if (this != &other) *this = SecretText(other.view());
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        out_of_dumps_ = std::exchange(other.out_of_dumps_, false);
    }
    return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() {
    if (data_ == nullptr) return;
    ::explicit_bzero(data_, mapped_);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

}  // namespace orvel
