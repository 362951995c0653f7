/*
 * Computes the eD2k hashes of a local file and, in the sequential path, its AICH root. Both entry
 * points open the file, let check_file refuse what a link cannot name, and hash the bytes against
 * the size found then. hash_file reads once in order and feeds each buffer to both hashers;
 * hash_file_ed2k lets several threads claim parts by number and read them through one shared
 * descriptor. Either way the part digests end in link_hashes_of_parts. A size that no longer
 * matches gives changed, with the caller's hashes left as they were.
 */
#include "host/file_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "platform/hash/hash.h"
#include "runtime/block_size.h"
#include "task/ed2k_file_link.h"

namespace {

// The file is read in pieces of this size.
constexpr std::size_t read_size = 1 << 20;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The hashes an eD2k link names, from the MD4 of each part (an exact
// multiple of the part size ends with the empty part): below one part the
// file hash alone, the one part's MD4; from there on the part hashes, and
// the file hash is the MD4 of all of them.
void link_hashes_of_parts(std::vector<kademlia_uint128> parts, kademlia_uint128& file_hash,
                          std::vector<kademlia_uint128>& part_hashes) {
    if (parts.size() == 1) {
        file_hash = parts[0];
        part_hashes.clear();
        return;
    }
    md4_context all;
    // The digests go in by part number, so the vector must be in file order, whatever order the
    // parts were finished in.
    for (const auto& hash : parts) md4_update(&all, hash.data(), kademlia_uint128::size);
    std::uint8_t digest[md4_digest_size];
    md4_finish(&all, digest);
    file_hash = kademlia_uint128(digest);
    part_hashes = std::move(parts);
}

// The MD4 of each part of a file fed in order, for link_hashes_of_parts.
class ed2k_hasher {
public:
    void update(const std::uint8_t* data, std::size_t length) {
        while (length > 0) {
            // A buffer can straddle a part boundary. With 1048576-byte reads and 9728000-byte
            // parts, the tenth buffer starts at 9437184: the first turn takes 290816 bytes and
            // closes the part, the second puts the other 757760 into the next.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, emule_part_size - _in_part));
            md4_update(&_part, data, take);
            data += take;
            length -= take;
            _in_part += take;
            if (_in_part == emule_part_size) finish_part();
        }
    }

    void finish(kademlia_uint128& file_hash, std::vector<kademlia_uint128>& part_hashes) {
        // Runs even when no byte followed the last full part, which adds the empty part of an
        // exact multiple. The digests are then moved out, so a hasher serves one file.
        finish_part();
        link_hashes_of_parts(std::move(_parts), file_hash, part_hashes);
    }

private:
    void finish_part() {
        std::uint8_t digest[md4_digest_size];
        // The next part goes into the same context, so this counts on md4_finish leaving it ready
        // for a new message.
        md4_finish(&_part, digest);
        _parts.emplace_back(digest);
        _in_part = 0;
    }

    md4_context _part;
    std::uint64_t _in_part = 0;
    std::vector<kademlia_uint128> _parts;
};

// The checks that hash_file and hash_file_ed2k make of an open file:
// done with its size in `size`, or the reason it cannot be hashed.
file_hash_result check_file(int fd, const std::string& path, std::uint64_t& size, std::string& error) {
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer is about the very file being read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "'" + path + "' is a folder, not a file";
        return file_hash_result::not_a_file;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "'" + path + "' is not a regular file";
        return file_hash_result::not_a_file;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || size > ed2k_file_link::max_file_size) {
        error = "'" + path + "' has " + std::to_string(size) + " bytes; an ed2k link names 1 to " +
                std::to_string(ed2k_file_link::max_file_size) + " bytes";
        return file_hash_result::bad_size;
    }
    return file_hash_result::done;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// short_read means the file ended before the expected length, so it shrank after its size was
// taken.
enum class part_read { ok, failed, short_read };

// The MD4 of `length` bytes of `fd` from `start`.
// On a failed read `read_errno` holds the error.
part_read hash_range(int fd, std::uint64_t start, std::uint64_t length, std::uint8_t* buffer,
                     std::uint8_t digest[md4_digest_size], int& read_errno) {
    md4_context part;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, read_size));
        // pread takes its own offset and leaves the shared file position alone, so several threads
        // can read one descriptor at once. It may return less than asked; the loop goes on from
        // there.
        const ssize_t count = ::pread(fd, buffer, want, static_cast<off_t>(start));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // errno belongs to this thread, while the error text is made on the calling thread, so
            // the value is carried out.
            read_errno = errno;
            return part_read::failed;
        }
        if (count == 0) return part_read::short_read;
        md4_update(&part, buffer, static_cast<std::size_t>(count));
        start += static_cast<std::uint64_t>(count);
        length -= static_cast<std::uint64_t>(count);
    }
    md4_finish(&part, digest);
    return part_read::ok;
}

}  // namespace

file_hash_result hash_file_ed2k(const std::string& path, file_hashes& out, std::string& error, unsigned threads) {
    const fd_closer file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    std::uint64_t size = 0;
    if (const file_hash_result checked = check_file(file.fd, path, size, error); checked != file_hash_result::done)
        return checked;

    // Part i covers [i * part size, min(size, (i + 1) * part size)); an exact
    // multiple ends with an empty part.
    const std::uint64_t parts = size / emule_part_size + 1;
    // Sized up front so that each worker writes its own slot without a lock and no slot moves.
    std::vector<kademlia_uint128> hashes(static_cast<std::size_t>(parts));
    std::atomic<std::uint64_t> next{0};
    std::atomic<part_read> outcome{part_read::ok};
    std::atomic<int> failure{0};
    const auto work = [&] {
        std::vector<std::uint8_t> buffer(read_size);
        // The atomic increment gives each part number to one worker. After a failure the others
        // finish the part in hand and then stop.
        for (std::uint64_t i = next++; i < parts && outcome == part_read::ok; i = next++) {
            const std::uint64_t start = i * emule_part_size;
            std::uint8_t digest[md4_digest_size];
            int read_errno = 0;
            const part_read read = hash_range(file.fd, start, std::min<std::uint64_t>(size - start, emule_part_size),
                                              buffer.data(), digest, read_errno);
            if (read != part_read::ok) {
                if (read == part_read::failed) failure = read_errno;
                outcome = read;
                return;
            }
            hashes[static_cast<std::size_t>(i)] = kademlia_uint128(digest);
        }
    };
    // At least one worker, and no more than there are parts: 0 threads become 1, and 8 threads on
    // 3 parts become 3.
    const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, parts));
    std::vector<std::thread> helpers;
    // Counts from 1 because the calling thread is a worker too.
    for (unsigned i = 1; i < count; ++i) helpers.emplace_back(work);
    work();
    // The helpers use this function's locals by reference, so they must end before the results are
    // read or the function returns.
    for (std::thread& helper : helpers) helper.join();

    if (outcome == part_read::failed) {
        error = "reading '" + path + "' failed: " + std::strerror(failure);
        return file_hash_result::read_failed;
    }
    std::uint64_t now_size = 0;
    std::string ignored;
    // The workers read no further than the first size, so a file that grew shows only in this
    // second check.
    if (outcome != part_read::ok || check_file(file.fd, path, now_size, ignored) != file_hash_result::done ||
        now_size != size) {
        error = "'" + path + "' changed while it was read";
        return file_hash_result::changed;
    }
    out = file_hashes{};
    out.size = size;
    link_hashes_of_parts(std::move(hashes), out.file_hash, out.part_hashes);
    return file_hash_result::done;
}

file_hash_result hash_file(const std::string& path, file_hashes& out, std::string& error) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return file_hash_result::cannot_open;
    }
    std::uint64_t size = 0;
    if (const file_hash_result checked = check_file(::fileno(file.get()), path, size, error);
        checked != file_hash_result::done)
        return checked;

    AICH_hash_tree tree(size);
    aich_file_hasher aich(tree);
    ed2k_hasher ed2k;
    std::vector<std::uint8_t> buffer(read_size);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count == 0) break;
        total += count;
        // Stops before bytes beyond the size that the tree was built for reach the hashers; the
        // total then differs and gives changed.
        if (total > size) break;
        aich.update(buffer.data(), count);
        ed2k.update(buffer.data(), count);
    }
    // fread returns 0 both at the end and on an error. This is tested before the total, or a
    // failed read would be reported as a changed file.
    if (std::ferror(file.get())) {
        error = "reading '" + path + "' failed: " + std::strerror(errno);
        return file_hash_result::read_failed;
    }
    if (total != size || !aich.finish()) {
        error = "'" + path + "' changed while it was read";
        return file_hash_result::changed;
    }
    out.size = size;
    ed2k.finish(out.file_hash, out.part_hashes);
    out.aich_root = tree.get_hash();
    return file_hash_result::done;
}
