// The product's byte array class, as the tool uses it.
#pragma once

#include <vector>

namespace Tessivar {

// The product's byte array: a heap block of a settable size.
class TsByteArray {
public:
    TsByteArray() = default;
    ~TsByteArray() = default;
    TsByteArray(const TsByteArray&) = delete;
    TsByteArray& operator=(const TsByteArray&) = delete;

    // Makes the array hold exactly size bytes. The capacity is not kept beyond that, so memory
    // stays bounded by the largest size in use.
    void SetSize(unsigned size);
    unsigned Size() const { return static_cast<unsigned>(bytes_.size()); }
    // Address of the bytes; valid until the next SetSize.
    unsigned char* Buffer() { return bytes_.data(); }
    const unsigned char* Buffer() const { return bytes_.data(); }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace Tessivar
