/*
 * Keeps rounds in a file that survives a kill: a 16-byte header (8 fixed bytes and a random id),
 * then frames, each a 4-byte length, a payload and a CRC-32 of the payload, all little-endian. The
 * constructor reads back the intact frames into opened_with_, stops at the first bad length or
 * CRC, and zeroes the bytes after it. append writes one frame at bytes_, and sync makes appended
 * frames durable. reset empties the file in place under a new id. reserve preallocates space so
 * that appends continue once the disk is full.
 */
#include "history/round_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace pondrel {

namespace {

constexpr char kMagic[8] = {'P', 'N', 'D', 'R', 'J', 'R', 'N', '1'};
constexpr std::size_t kHeader = 16;
// 23 bytes: data_id 4, type code 4, microseconds since 1970 8, UTC offset 4, meter length 1,
// record length 2.
constexpr std::size_t kFixed = 4 + 4 + 8 + 4 + 1 + 2;  // before the meter's and the record's bytes
// Caps a frame's length, so a garbage length ends the scan instead of being trusted.
constexpr std::size_t kMaxPayload = kFixed + kMaxMeterBytes + kMaxRecordBytes;

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    // Least significant byte first: put(out, 0x0102, 2) appends 0x02, then 0x01.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t get(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::uint32_t crc_of(const unsigned char* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

// A journal's number, drawn when it is made or emptied, and the header that names it.
std::uint64_t new_id() {
    std::random_device random;
    // Two draws fill the high and low 32 bits; clearing the top bit keeps the id non-negative as
    // an int64.
    return (static_cast<std::uint64_t>(random()) << 32 | random()) & 0x7fffffffffffffffULL;
}

std::vector<unsigned char> header_of(std::uint64_t id) {
    std::vector<unsigned char> header(kMagic, kMagic + sizeof kMagic);
    put(header, id, 8);
    return header;
}

std::runtime_error failure(const std::string& path, const char* doing) {
    return std::runtime_error("cannot " + std::string(doing) + " journal " + path + ": " + std::strerror(errno));
}

}  // namespace

RoundJournal::RoundJournal(std::string path, std::int64_t reserve_bytes) : path_(std::move(path)) {
    // O_NOFOLLOW refuses a symbolic link at the path; mode 0600 applies only when the file is
    // created.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw failure(path_, "open");
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("journal " + path_ + " is not a regular file");
    }
    // The file's size includes any preallocated reserve, so its zeros are read too; a short read
    // keeps only the bytes actually read.
    std::vector<unsigned char> all(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    while (have < all.size()) {
        const ssize_t n = ::pread(fd_, all.data() + have, all.size() - have, static_cast<off_t>(have));
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    all.resize(have);
    if (all.size() < kHeader) {
        // New, or cut short while it was made: nothing in it yet.
        create();
        reserve(reserve_bytes);
        return;
    }
    if (std::memcmp(all.data(), kMagic, sizeof kMagic) != 0) {
        ::close(fd_);
        throw std::runtime_error("journal " + path_ + " is not a pondrel journal; not touching it");
    }
    id_ = get(all.data() + 8, 8);
    std::size_t at = kHeader;
    // Each frame needs at least 8 bytes for its length and CRC.
    while (at + 8 <= all.size()) {
        const std::size_t size = get(all.data() + at, 4);
        // The reserve's zeros read as length 0, below kFixed, so they end the entries.
        if (size < kFixed || size > kMaxPayload || at + 8 + size > all.size()) break;
        const unsigned char* payload = all.data() + at + 4;
        if (get(payload + size, 4) != crc_of(payload, size)) break;
        // The meter's length byte follows the 20 bytes of data_id, type, time and offset.
        const std::size_t meter_length = payload[20];
        if (kFixed + meter_length > size) break;
        const std::size_t length = get(payload + 21 + meter_length, 2);
        // The two lengths must fill the frame exactly: a 5-byte meter and a 100-byte record need
        // size 23 + 5 + 100 = 128.
        if (kFixed + meter_length + length != size) break;
        JournalEntry entry;
        entry.data_id = static_cast<std::uint32_t>(get(payload, 4));
        // Going through int32 restores negative values, e.g. 0xFFFFF1F0 becomes an offset of
        // -3600.
        entry.type_code = static_cast<int>(static_cast<std::int32_t>(get(payload + 4, 4)));
        entry.saved_at = kEpoch + boost::posix_time::microseconds(static_cast<std::int64_t>(get(payload + 8, 8)));
        entry.utc_offset_s = static_cast<int>(static_cast<std::int32_t>(get(payload + 16, 4)));
        entry.meter.assign(reinterpret_cast<const char*>(payload + 21), meter_length);
        const unsigned char* record = payload + 21 + meter_length + 2;
        entry.record.assign(record, record + length);
        opened_with_.push_back(std::move(entry));
        at += 8 + size;
    }
    // A torn entry from a kill ends the journal: its bytes are zeroed, and
    // what follows is appended where it began. The reserve beyond stays.
    std::size_t end = all.size();
    while (end > at && all[end - 1] == 0) --end;
    if (end > at && !zero(static_cast<std::int64_t>(at), static_cast<std::int64_t>(end))) {
        const std::runtime_error error = failure(path_, "clear the torn end of");
        ::close(fd_);
        throw error;
    }
    entries_ = static_cast<std::int64_t>(opened_with_.size());
    // The next append starts where the torn entry began.
    bytes_ = static_cast<std::int64_t>(at);
    reserve(reserve_bytes);
}

bool RoundJournal::zero(std::int64_t from, std::int64_t to) {
    static const std::vector<unsigned char> zeros(64 * 1024, 0);
    for (std::int64_t at = from; at < to;) {
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(to - at, static_cast<std::int64_t>(zeros.size())));
        const ssize_t n = ::pwrite(fd_, zeros.data(), size, static_cast<off_t>(at));
        if (n <= 0) return false;
        // pwrite may write less than asked, so the loop advances by n until `to`.
        at += n;
    }
    return true;
}

void RoundJournal::reserve(std::int64_t bytes) {
    struct stat info {};
    // A reserve of 0 or less, or a failed fstat, leaves reserved_ at 0.
    if (bytes <= 0 || fstat(fd_, &info) != 0) {
        reserved_ = 0;
        return;
    }
    // Allocated, not only sized: a sparse file would still need the disk later.
    if (static_cast<std::int64_t>(info.st_blocks) * 512 >= bytes && info.st_size >= bytes) {
        reserved_ = bytes;
        return;
    }
    if (const int error = ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes)); error != 0) {
        // posix_fallocate returns the error instead of setting errno; the text is kept and the
        // journal runs without a reserve.
        reserve_error_ = std::strerror(error);
        reserved_ = 0;
        return;
    }
    reserved_ = bytes;
}

RoundJournal::~RoundJournal() {
    if (fd_ >= 0) ::close(fd_);
}

void RoundJournal::create() {
    id_ = new_id();
    const std::vector<unsigned char> header = header_of(id_);
    // Truncating first drops stale bytes from an older short file; the sync makes the header
    // durable before any entry follows it.
    if (ftruncate(fd_, 0) != 0 || ::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        fdatasync(fd_) != 0) {
        const std::runtime_error error = failure(path_, "write");
        ::close(fd_);
        // fd_ at -1 makes append throw "closed" from now on.
        fd_ = -1;
        throw error;
    }
    entries_ = 0;
    bytes_ = kHeader;
}

void RoundJournal::append(const JournalEntry& entry) {
    if (fd_ < 0) throw std::runtime_error("journal " + path_ + " is closed");
    std::vector<unsigned char> payload;
    put(payload, entry.data_id, 4);
    put(payload, static_cast<std::uint32_t>(entry.type_code), 4);
    put(payload, static_cast<std::uint64_t>((entry.saved_at - kEpoch).total_microseconds()), 8);
    put(payload, static_cast<std::uint32_t>(entry.utc_offset_s), 4);
    put(payload, entry.meter.size(), 1);
    payload.insert(payload.end(), entry.meter.begin(), entry.meter.end());
    put(payload, entry.record.size(), 2);
    payload.insert(payload.end(), entry.record.begin(), entry.record.end());
    std::vector<unsigned char> frame;
    put(frame, payload.size(), 4);
    frame.insert(frame.end(), payload.begin(), payload.end());
    put(frame, crc_of(payload.data(), payload.size()), 4);
    // Written at bytes_, not at the file's end, because the file may already extend into the
    // reserve.
    const ssize_t n = ::pwrite(fd_, frame.data(), frame.size(), static_cast<off_t>(bytes_));
    if (n != static_cast<ssize_t>(frame.size())) {
        // A short write sets no errno, so no-space is reported; a failed write (-1) keeps the
        // system's errno.
        if (n >= 0) errno = ENOSPC;
        const std::runtime_error error = failure(path_, "append to");
        // bytes_ and entries_ stay unchanged, so the next append starts again at the same offset.
        if (n > 0 && !zero(bytes_, bytes_ + n)) {
            // The torn entry fails its CRC and is cleared at the next open.
        }
        throw error;
    }
    bytes_ += static_cast<std::int64_t>(frame.size());
    ++entries_;
}

void RoundJournal::sync() {
    if (fd_ >= 0) fdatasync(fd_);
}

void RoundJournal::reset() {
    // Emptied in place, keeping its reserve: entries beyond it are cut off
    // and those within zeroed first, then the new id is written, so that a
    // kill in between leaves no entry under the new id.
    const std::int64_t keep = std::max<std::int64_t>(reserved_, kHeader);
    if ((bytes_ > keep && ftruncate(fd_, static_cast<off_t>(keep)) != 0) || !zero(kHeader, std::min(bytes_, keep)) ||
        fdatasync(fd_) != 0) {
        throw failure(path_, "empty");
    }
    const std::uint64_t id = new_id();
    const std::vector<unsigned char> header = header_of(id);
    // The new id is written only after the zeroing is synced.
    if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || fdatasync(fd_) != 0) {
        throw failure(path_, "write");
    }
    id_ = id;
    entries_ = 0;
    bytes_ = kHeader;
}

}  // namespace pondrel
