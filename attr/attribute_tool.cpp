/*
 * Starts the drive services, then reads one reserve-area attribute through ReadWriteAttInReserve
 * or, when a value is given, writes it, and prints the result. A failing status is logged and
 * returned.
 */
#include "attr/attribute_tool.h"

#include <cstdio>

#include "krs/drive_calls.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"

uint32_t RunAttributeTool(int32_t AttrType, bool valueGiven, int32_t AttrValue) {
    // Type 0 is turned away before the drive services start, and the status returned is still 0.
    if (AttrType == 0) {
        std::printf("Invalid attribute type for --modifyAttr, cannot be 0.\n");
        return 0;
    }

    uint32_t status = InitDriveServices();
    if (status != 0) return status;

    // The attribute number goes to the service as its 32-bit pattern: -1 arrives as 0xFFFFFFFF.
    const auto attr = static_cast<uint32_t>(AttrType);
    // This is the four-byte size of value, which is passed by pointer beside it. The service's
    // last argument picks a write (1) or a read (0).
    uint32_t AttrSize = 4;
    int32_t value = 0;

    if (valueGiven) {
        value = AttrValue;
        status = ReadWriteAttInReserve(attr, &value, &AttrSize, 1);
        if (status != 0) {
            TsLogAudit(2, "ReadWriteAttInReserve(%d) failed to write with value %d, status 0x%x.", AttrType, value,
                       status);
            return status;
        }
        std::printf("Attr(%d) is set to %d successfully.\n", AttrType, value);
        return 0;
    }

    status = ReadWriteAttInReserve(attr, &value, &AttrSize, 0);
    if (status != 0) {
        std::printf("Fail to read Attr(0x%x), status = 0x%x \n", attr, status);
        TsLogAudit(2, "ReadWriteAttInReserve(%d) failed to read, status 0x%x.", AttrType, status);
        return status;
    }
    std::printf("Attr(%d) = %d \n", AttrType, value);
    return 0;
}
