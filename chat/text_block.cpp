#include "chat/text_block.h"

#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// A few standard blocks are kept for reuse when let go: a transcript that grows at one end as
// fast as it is let go at the other then reuses memory already in place instead of faulting new
// pages in.
constexpr size_t SpareBlocks = 8;

struct Spares {
    std::mutex lock;
    std::vector<char*> blocks;
};

Spares& spares()
{
    static Spares* shared = [] {
        auto* made = new Spares; // still there for blocks let go at exit
        // Room for all of them from the start: keeping a block then never allocates.
        made->blocks.reserve(SpareBlocks);
        return made;
    }();
    return *shared;
}

qsizetype pageRounded(qsizetype size)
{
    const qsizetype page = sysconf(_SC_PAGESIZE);
    return (size + page - 1) / page * page;
}
} // namespace

std::shared_ptr<TextBlock> TextBlock::create(qsizetype atLeast)
{
    const qsizetype capacity =
        atLeast <= StandardCapacity ? StandardCapacity : pageRounded(atLeast);
    char* memory = nullptr;
    if (capacity == StandardCapacity) {
        Spares& reuse = spares();
        const std::lock_guard hold(reuse.lock);
        if (!reuse.blocks.empty()) {
            memory = reuse.blocks.back();
            reuse.blocks.pop_back();
        }
    }
    if (!memory) {
        // Straight from the system rather than the heap, where freed blocks would stay behind
        // in the process for good.
        void* mapped = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        memory = static_cast<char*>(mapped);
    }
    return std::shared_ptr<TextBlock>(new TextBlock(memory, capacity));
}

void TextBlock::releaseSpares()
{
    Spares& reuse = spares();
    const std::lock_guard hold(reuse.lock);
    for (char* memory : reuse.blocks)
        munmap(memory, size_t(StandardCapacity));
    reuse.blocks.clear();
}

TextBlock::TextBlock(char* memory, qsizetype capacity)
    : m_memory(memory), m_capacity(capacity), m_front(capacity)
{
}

TextBlock::~TextBlock()
{
    if (m_capacity == StandardCapacity) {
        Spares& reuse = spares();
        const std::lock_guard hold(reuse.lock);
        if (reuse.blocks.size() < SpareBlocks) {
            reuse.blocks.push_back(m_memory);
            return;
        }
    }
    munmap(m_memory, size_t(m_capacity));
}

void TextBlock::prepend(QByteArrayView bytes)
{
    Q_ASSERT(bytes.size() <= m_front);
    m_front -= bytes.size();
    std::memcpy(m_memory + m_front, bytes.data(), size_t(bytes.size()));
}
