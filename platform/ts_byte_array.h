// The product's byte array class, as the tool uses it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace Tessivar {

// The product's byte array: a heap block of a settable size.
class TsByteArray {
public:
    TsByteArray() = default;
    ~TsByteArray() = default;
    TsByteArray(const TsByteArray&) = delete;
    TsByteArray& operator=(const TsByteArray&) = delete;

    // Makes the array hold exactly size bytes. The memory is not kept beyond that, so it stays
    // bounded by the largest size in use.
    void SetSize(unsigned size);
    unsigned Size() const { return size_; }
    // Address of the bytes, on a page boundary; valid until the next SetSize.
    unsigned char* Buffer() { return bytes_.get(); }
    const unsigned char* Buffer() const { return bytes_.get(); }

private:
    // The kernel copies a page-aligned block to and from files much faster than one that
    // starts part way into a page.
    static constexpr std::align_val_t kAlignment{4096};
    struct Release {
        void operator()(unsigned char* bytes) const { ::operator delete[](bytes, kAlignment); }
    };

    std::unique_ptr<unsigned char[], Release> bytes_;
    unsigned size_ = 0;
};

}  // namespace Tessivar
