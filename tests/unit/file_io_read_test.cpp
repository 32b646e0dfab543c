#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "file_io/direct_io.hpp"
#include "file_io/io_error.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"
#include "support/page_cache.hpp"
#include "support/temp_dir.hpp"

using testing_support::TempDir;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

}  // namespace

TEST(ReadFile, LargeFilesComeBackWholeInOrOutOfThePageCache) {
    // A large file that is not in the page cache is read past it in whole
    // pages and the rest through it; one that is cached is read through it.
    // Either way, into any memory, the bytes are the file's.
    struct Case {
        std::size_t size;
        bool cached;  // written through the page cache, else past it
    } cases[] = {
        {8 * kMiB - 1, false},    {8 * kMiB, false},         {8 * kMiB + 1, false},
        {20 * kMiB + 123, false}, {16 * kMiB + 4095, false}, {20 * kMiB + 123, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.cached ? " bytes, cached" : " bytes"));
        const std::string expected = pattern(c.size);
        const auto path = dir / "doc.hwp";
        if (c.cached) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << expected;
        } else {
            ASSERT_TRUE(file_io::write_atomic_matching(path, core::as_bytes(expected), {}));
        }
        auto bytes = file_io::read_regular_file(path);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == expected);
        // Where the file system offers it, the read went past the cache and
        // left the file out of it.
        if (!c.cached && c.size >= file_io::kDirectFrom &&
            testing_support::direct_io_offered(path)) {
            EXPECT_LT(testing_support::cached_share(path), 0.5);
        }
        // Text lands at whatever address the string's memory has.
        auto text = file_io::read_regular_text(path);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == expected);
        // After a prefix of its own, as a document's frame reads it.
        auto file = file_io::RegularFile::open(path);
        ASSERT_TRUE(file);
        std::string framed = "prefix";
        ASSERT_TRUE(file->read_into(framed));
        EXPECT_TRUE(framed == "prefix" + expected);
    }
}

TEST(ReadFile, ALimitHoldsOnALargeFileReadPastTheCache) {
    TempDir dir;
    const std::string bytes = pattern(12 * kMiB);
    ASSERT_TRUE(file_io::write_atomic_matching(dir / "big.hwp", core::as_bytes(bytes), {}));
    auto file = file_io::RegularFile::open(dir / "big.hwp");
    ASSERT_TRUE(file);
    std::string out;
    auto read = file->read_into(out, 9 * kMiB);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), file_io::ErrorKind::FileTooLarge);
    EXPECT_EQ(out.size(), 9 * kMiB + 1);
    EXPECT_TRUE(out == bytes.substr(0, out.size()));
}
