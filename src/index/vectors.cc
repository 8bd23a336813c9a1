// The in-memory cache of chunk vectors that semantic search scans.
#include "index/vectors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "base/task_group.h"
#include "index/index.h"

namespace ostrel::index {

namespace {

// Below this many chunks a scan stays on the caller's thread: starting threads would cost
// more than it saves.
constexpr size_t kChunksPerTask = 16384;
// Upper limit for one scan, however many cores the machine has.
constexpr size_t kMostScanThreads = 8;

// The dot product of two vectors in eight running sums, which the compiler keeps in registers
// side by side.
float Dot(const float* a, const float* b) {
  // The loop steps by eight and has no remainder pass, so any other dimension would read past the
  // end of both vectors.
  static_assert(ChunkVectors::kDimensions % 8 == 0);
  float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < ChunkVectors::kDimensions; i += 8) {
    for (size_t k = 0; k < 8; ++k) sums[k] += a[i + k] * b[i + k];
  }
  float dot = 0;
  for (float s : sums) dot += s;
  return dot;
}

// Two MiB. Blocks of at least this size are rounded to whole multiples of it when they grow.
constexpr size_t kHugePage = size_t{2} << 20;

// Rounds up to the next multiple: 5000 bytes to 4096 gives 8192.
size_t RoundUp(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

// Emptying the source leaves its destructor nothing to unmap, so the mapping has one owner.
ChunkVectors::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

// Unmaps its own memory before taking over the other's; the self check keeps a block from
// unmapping what it is about to keep.
ChunkVectors::Block& ChunkVectors::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ChunkVectors::Block::~Block() {
  if (data_) munmap(data_, mapped_);
}

// Growing through mremap keeps the contents but may move them, so earlier pointers into the block
// become invalid. On failure it throws before the fields change, and the old mapping stays owned.
void ChunkVectors::Block::Map(size_t bytes) {
  void* p = data_
                ? mremap(data_, mapped_, bytes, MREMAP_MAYMOVE)
                : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice, which halves the load's page faults where the kernel takes it.
  if (bytes >= kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
  data_ = static_cast<float*>(p);
  mapped_ = bytes;
}

// Counts floats, while mapped_ counts bytes. It never shrinks the block.
void ChunkVectors::Block::Reserve(size_t floats) {
  size_t bytes = floats * sizeof(float);
  if (bytes <= mapped_) return;
  Map(RoundUp(bytes, bytes >= kHugePage ? kHugePage : size_t(sysconf(_SC_PAGESIZE))));
}

void ChunkVectors::Block::Append(const void* floats, size_t count) {
  // Doubling keeps repeated appends from remapping each time. For an empty block twice the size is
  // 0, so the new count decides.
  if ((size_ + count) * sizeof(float) > mapped_) Reserve(std::max(2 * size_, size_ + count));
  std::memcpy(data_ + size_, floats, count * sizeof(float));
  size_ += count;
}

// Gives back unused pages when they exceed about a sixteenth: with 16 MiB used, 17 mapped MiB stay
// and 18 are cut. The minimum of one byte avoids a remap to length zero.
void ChunkVectors::Block::Fit() {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t bytes = RoundUp(std::max<size_t>(size_ * sizeof(float), 1), page);
  if (!data_ || bytes + bytes / 16 >= mapped_) return;
  void* p = mremap(data_, mapped_, bytes, 0);
  if (p == MAP_FAILED) return;  // the room stays; nothing is lost
  mapped_ = bytes;
}

void ChunkVectors::Reserve(size_t n) {
  pages_.reserve(n);
  values_.Reserve(n * kDimensions);
}

// Row i of pages_ belongs to the kDimensions floats starting at i * kDimensions. A blob of the
// wrong size is refused before either side grows, which keeps them aligned.
bool ChunkVectors::Add(int64_t page, std::string_view blob) {
  if (blob.size() != kDimensions * sizeof(float)) return false;
  pages_.push_back(page);
  if constexpr (std::endian::native == std::endian::little) {
    values_.Append(blob.data(), kDimensions);
  } else {
    std::vector<float> v = ingest::DecodeVector(blob);
    values_.Append(v.data(), kDimensions);
  }
  return true;
}

void ChunkVectors::Fit() {
  // Room left by rows that changed between the count and the read, or damaged ones.
  if (pages_.capacity() > pages_.size() + pages_.size() / 16) pages_.shrink_to_fit();
  values_.Fit();
}

// Returns one score per row, in row order. A query of the wrong size gives an empty vector and no
// error, so check the size before indexing.
base::Result<std::vector<float>> ChunkVectors::Scores(const base::Context& ctx,
                                                      std::span<const float> query) const {
  if (query.size() != kDimensions) return std::vector<float>();
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  std::vector<float> scores(size());
  auto scan = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      scores[i] = Dot(values_.data() + i * kDimensions, query.data());
    }
  };
  // 40,000 chunks give 40,000 / 16,384 = 2 threads; fewer than 32,768 stay on the caller's.
  // hardware_concurrency may return 0, hence the minimum of one.
  size_t threads =
      std::min({kMostScanThreads, size_t{std::max(1u, std::thread::hardware_concurrency())},
                size() / kChunksPerTask});
  if (threads <= 1) {
    scan(0, size());
    return scores;
  }
  base::TaskGroup group(ctx, threads);
  // Rounded up so the ranges cover the last row: 40,001 chunks on two threads make steps of
  // 20,001. The ranges do not overlap, so tasks write scores without a lock.
  size_t step = (size() + threads - 1) / threads;
  for (size_t from = 0; from < size(); from += step) {
    size_t to = std::min(size(), from + step);
    group.Go([&scan, from, to](const base::Context&) -> base::Status {
      scan(from, to);
      return {};
    });
  }
  // The tasks refer to scan and scores on this stack, so they must finish before the return.
  if (auto s = group.Wait(); !s) return base::Fail(s.error());
  return scores;
}

base::Result<std::shared_ptr<const ChunkVectors>> Index::LoadedVectors(const base::Context& ctx) {
  // Held for the whole load, so concurrent searches wait for one load.
  std::lock_guard lock(vectors_mu_);
  if (vectors_) return vectors_;
  auto loaded = db_->WithConnection(ctx, [](db::Conn& c) -> base::Result<ChunkVectors> {
    ChunkVectors vectors;
    auto count = c.Query("SELECT count(*) FROM chunks");
    if (!count) return base::Fail(count.error());
    auto n = count->Step();
    if (!n) return base::Fail(n.error());
    // The count just sizes the memory; the rows read next may differ in number.
    if (*n) vectors.Reserve(static_cast<size_t>(count->Int64(0)));
    auto q = c.Query("SELECT page_id, embedding FROM chunks");
    if (!q) return base::Fail(q.error());
    // Rows refused by Add are left out and do not fail the load.
    auto s = q->Each([&](db::Statement& row) { vectors.Add(row.Int64(0), row.BlobView(1)); });
    if (!s) return base::Fail(s.error());
    vectors.Fit();
    return vectors;
  });
  // A failed load leaves vectors_ unset, so the next call tries again.
  if (!loaded) return base::Fail(loaded.error());
  vectors_ = std::make_shared<const ChunkVectors>(std::move(*loaded));
  return vectors_;
}

}  // namespace ostrel::index
