#pragma once

#include <QtGlobal>
#include <memory>
#include <vector>

// Bytes a connection writes without copying them: a piece of a buffer that stays where it is,
// unchanged, for as long as anyone holds a slice of it. Many connections can be sent the same
// text this way while it is held once.
struct SharedSlice {
    std::shared_ptr<const void> keeper;
    const char* data = nullptr;
    qsizetype size = 0;
};

using SharedSlices = std::vector<SharedSlice>;
