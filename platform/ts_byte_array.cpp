#include "platform/ts_byte_array.h"

#include <algorithm>

namespace Tessivar {

void TsByteArray::SetSize(unsigned size) {
    if (size == bytes_.size() && size == bytes_.capacity()) {
        return;
    }
    // A fresh block of exactly this size: a shrink gives its memory back at once, and the
    // bytes kept are those of the old block's start (new bytes are zero).
    std::vector<unsigned char> resized(size);
    std::copy_n(bytes_.begin(), std::min<size_t>(size, bytes_.size()), resized.begin());
    bytes_.swap(resized);
}

}  // namespace Tessivar
