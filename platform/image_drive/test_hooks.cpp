/*
 * Wraps a drive source's disk and smbr images so that a test hook runs between the two reads of a
 * directory. Each wrapped image remembers whether its last call was a one-sector read and at which
 * offset. A following read at that same offset fires the hook before the read goes through. One
 * shared pointer holds the hook for both images.
 */
#include "platform/image_drive/test_hooks.h"

#include <memory>
#include <utility>

#include "platform/image_drive/image_sectors.h"

namespace imagedrive {
namespace {

class HookedStore final : public ImageStore {
public:
    HookedStore(std::unique_ptr<ImageStore> store, std::shared_ptr<std::function<void()>> hook)
        : store_(std::move(store)), hook_(std::move(hook)) {}
    bool Size(uint64_t& size) override { return store_->Size(size); }
    bool Read(void* buffer, uint64_t length, uint64_t offset) override {
        // For example, a read of kSectorBytes at offset X followed by any read at X fires the
        // hook; a write in between clears the state, so the hook does not fire.
        if (afterFirstSector_ && offset == lastOffset_ && *hook_) (*hook_)();
        afterFirstSector_ = length == kSectorBytes;
        lastOffset_ = offset;
        return store_->Read(buffer, length, offset);
    }
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override {
        afterFirstSector_ = false;
        return store_->Write(buffer, length, offset);
    }

private:
    std::unique_ptr<ImageStore> store_;
    std::shared_ptr<std::function<void()>> hook_;
    bool afterFirstSector_ = false;
    uint64_t lastOffset_ = 0;
};

}  // namespace

DriveSource WithDirectoryReadHook(DriveSource source, std::function<void()> hook) {
    auto shared = std::make_shared<std::function<void()>>(std::move(hook));
    source.openImages = [open = std::move(source.openImages), shared](DriveImages& images, LoadFailure& failure) {
        if (!open(images, failure)) return false;
        images.disk = std::make_unique<HookedStore>(std::move(images.disk), shared);
        images.smbr = std::make_unique<HookedStore>(std::move(images.smbr), shared);
        return true;
    };
    return source;
}

}  // namespace imagedrive
