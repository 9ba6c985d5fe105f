#include "platform/ts_byte_array.h"

#include <algorithm>
#include <cstring>

namespace Tessivar {

void TsByteArray::SetSize(unsigned size) {
    if (bytes_ != nullptr && size == size_) {
        return;
    }
    // A fresh block of exactly this size: a shrink gives its memory back at once, and the
    // bytes kept are those of the old block's start (new bytes are zero).
    std::unique_ptr<unsigned char[], Release> resized(static_cast<unsigned char*>(::operator new[](size, kAlignment)));
    std::memset(resized.get(), 0, size);
    if (bytes_ != nullptr) std::memcpy(resized.get(), bytes_.get(), std::min(size, size_));
    bytes_.swap(resized);
    size_ = size;
}

}  // namespace Tessivar
