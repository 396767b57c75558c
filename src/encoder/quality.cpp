#include "encoder/quality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace orvel {
namespace {

// Halves away from zero, clamped to the 32-bit range (not-a-number counts as 0), then made even by
// clearing the lowest bit; anything below 3 ends up as 2 so an encoder never sees a zero side.
int32_t scaled_side(double value) {
    const double rounded = std::round(value);
    int32_t side;
    if (std::isnan(rounded)) {
        side = 0;
    } else if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        side = std::numeric_limits<int32_t>::max();
    } else if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        side = std::numeric_limits<int32_t>::min();
    } else {
        side = static_cast<int32_t>(rounded);
    }
    side &= ~int32_t{1};
    return side < 3 ? 2 : side;
}

}  // namespace

std::string unknown_variant_message(std::string_view text, const std::string_view* names, size_t count) {
    std::string message = "unknown variant `";
    message += text;
    message += "`, expected one of ";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) message += ", ";
        message += '`';
        message += names[i];
        message += '`';
    }
    return message;
}

Result<Quality> parse_quality(std::string_view text) {
    for (Quality q : kAllQualities) {
        if (quality_name(q) == text) return q;
    }
    return Error(unknown_variant_message(text, kQualityNames.data(), kQualityNames.size()));
}

OutputSize fit_output_size(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height) {
    const int32_t long_edge = std::max(target_width, target_height);
    if (source_width <= long_edge && source_height <= long_edge) return {source_width, source_height};

    // A degenerate height (0, 1 or negative) counts as 1 so the ratio stays finite.
    const double divisor = source_height < 2 ? 1.0 : static_cast<double>(source_height);
    const double aspect = static_cast<double>(source_width) / divisor;
    const int32_t even_long = long_edge & ~int32_t{1};

    if (source_width < source_height) {
        return {scaled_side(aspect * static_cast<double>(long_edge)), even_long};
    }
    return {even_long, scaled_side(static_cast<double>(long_edge) / aspect)};
}

}  // namespace orvel
