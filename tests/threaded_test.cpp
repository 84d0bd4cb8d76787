// The bands turned and written by several threads (vexturn/bands.h): the
// bytes against the pixel model on every kernel the CPU has, with each
// number of threads, on sizes that cut the last band short or leave a
// single band; the threads taking part; a failed write stopping them all;
// and when a run takes threads at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "turn_model.h"
#include "vexturn/bands.h"

namespace {

Picture random_picture(int32_t width, int32_t height, std::mt19937 &random)
{
    Picture p = blank_picture(width, height);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t &b : p.bits)
        b = static_cast<uint8_t>(byte(random));  // spare bits too, which must not come out
    return p;
}

// A run's bands written by `threads` threads beside the calling one to a
// file in memory: what the file holds then, and how the run went.
struct Written {
    BidError failure;
    std::string bytes;
    int threads;
    int32_t taken_beside;
};

Written write_bands(Picture &src, char direction, const Kernel &kernel, int threads)
{
    int fd = memfd_create("bands", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto out = std::make_unique<Output>();
    open_stream(fd, out.get());
    Bands bands;
    EXPECT_TRUE(prepare_bands(&bands, src.image(), direction, kernel, threads));
    Written written = {turn_and_write_bands(&bands, out.get()), "", bands.threads, bands.taken_beside};
    release_bands(&bands);
    flush_output(out.get());
    off_t size = lseek(fd, 0, SEEK_END);
    written.bytes.resize(static_cast<size_t>(size));
    EXPECT_EQ(pread(fd, &written.bytes[0], written.bytes.size(), 0), size);
    close(fd);
    return written;
}

std::string bytes_of(const Picture &p)
{
    return std::string(p.bits.begin(), p.bits.end());
}

// The first byte where two rasters differ, as a destination row and byte.
std::string where_they_differ(const std::string &want, const std::string &got, int64_t stride)
{
    if (want.size() != got.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return "first differs at row " + std::to_string(i / stride) + " byte " + std::to_string(i % stride);
    return "";
}

// The kernels of the CPU's table, each a test of its own.
std::vector<const Kernel *> every_kernel()
{
    std::vector<const Kernel *> all;
    for (const Kernel &kernel : all_kernels())
        all.push_back(&kernel);
    return all;
}

class EachKernelThreaded : public ::testing::TestWithParam<const Kernel *> {
protected:
    void SetUp() override
    {
        if (!GetParam()->supported())
            GTEST_SKIP() << GetParam()->name << " is not supported on this CPU";
    }
};

// Source widths (turned heights) of one band, of a band and a row, of
// bands cut short and of whole ones, against the model, by each number of
// threads; the heights odd, with spare bits in the turned rows.
TEST_P(EachKernelThreaded, BandsInOrderMakeTheModelsTurn)
{
    std::mt19937 random(31);
    for (int32_t width : {1, 511, 512, 513, 1537, 2600})
        for (int32_t height : {1, 13, 130}) {
            Picture src = random_picture(width, height, random);
            for (bool right : {false, true}) {
                std::string want = bytes_of(model_turn(src, right));
                for (int threads = 0; threads <= MAX_THREADS_BESIDE; ++threads) {
                    Written got = write_bands(src, right ? 'R' : 'L', *GetParam(), threads);
                    std::string where = std::string(GetParam()->name) + (right ? " R " : " L ") +
                                        std::to_string(width) + " x " + std::to_string(height) + ", " +
                                        std::to_string(threads) + " threads beside";
                    ASSERT_EQ(got.failure, BID_OK) << where;
                    ASSERT_EQ(got.threads, threads) << where << ": the threads did not start";
                    ASSERT_EQ(where_they_differ(want, got.bytes, bytes_per_row_of(height)), "") << where;
                }
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernelThreaded, ::testing::ValuesIn(every_kernel()),
                         [](const ::testing::TestParamInfo<const Kernel *> &info) { return std::string(info.param->name); });

// The threads beside turn and write bands of their own, rather than the
// calling thread doing all while they start: on a picture of many bands,
// in one of a few runs at least, and the bytes are those of a run alone.
TEST(ThreadedBands, TheThreadsBesideTakePart)
{
    std::mt19937 random(32);
    Picture src = random_picture(9000, 4000, random);
    std::string want = write_bands(src, 'R', fastest_kernel(), 0).bytes;
    for (int threads = 1; threads <= MAX_THREADS_BESIDE; ++threads) {
        int32_t most = 0;
        for (int attempt = 0; attempt < 20 && most == 0; ++attempt) {
            Written got = write_bands(src, 'R', fastest_kernel(), threads);
            ASSERT_EQ(where_they_differ(want, got.bytes, bytes_per_row_of(src.height)), "") << threads;
            most = got.taken_beside;
        }
        EXPECT_GT(most, 0) << "with " << threads << " threads beside, the calling thread took every band";
    }
}

// A write that fails stops every thread: the run returns its failure,
// whichever thread wrote, and nothing after it is written.
TEST(ThreadedBands, AFailedWriteStopsEveryThread)
{
    std::mt19937 random(33);
    Picture src = random_picture(9000, 700, random);
    for (int threads = 0; threads <= MAX_THREADS_BESIDE; ++threads) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // every write fails
        ASSERT_GE(fd, 0);
        auto out = std::make_unique<Output>();
        open_stream(fd, out.get());
        Bands bands;
        ASSERT_TRUE(prepare_bands(&bands, src.image(), 'L', fastest_kernel(), threads));
        EXPECT_EQ(turn_and_write_bands(&bands, out.get()), BID_CANNOT_WRITE) << threads;
        EXPECT_EQ(out->written, 0) << threads;
        release_bands(&bands);
        close(fd);
    }
}

// A run that never goes (the output could not be opened) lets its threads
// end without a band.
TEST(ThreadedBands, ThreadsOfARunThatNeverGoesEnd)
{
    std::mt19937 random(34);
    Picture src = random_picture(3000, 300, random);
    for (int threads = 1; threads <= MAX_THREADS_BESIDE; ++threads) {
        Bands bands;
        ASSERT_TRUE(prepare_bands(&bands, src.image(), 'L', fastest_kernel(), threads));
        EXPECT_EQ(bands.threads, threads);
        release_bands(&bands);
    }
}

TEST(ThreadedBands, ARunTakesThreadsOnlyWhereTheyPay)
{
    const int64_t large = 8192;  // 8192 x 8192 turned: THREADED_BYTES
    struct Case {
        const char *name;
        int32_t width, height;
        int cpus;
        int threads;
    } cases[] = {
        {"one CPU", 9999, 9999, 1, 0},
        {"two CPUs", 9999, 9999, 2, 1},
        {"many CPUs", 9999, 9999, 15, THREADS_BESIDE},
        {"just large enough", static_cast<int32_t>(large), static_cast<int32_t>(large), 4, THREADS_BESIDE},
        {"a row too few", static_cast<int32_t>(large), static_cast<int32_t>(large) - 8, 4, 0},
        {"A4 at 600 dpi", 4960, 7016, 4, 0},
        {"one band, however tall", TURN_BAND_ROWS, 9999, 4, 0},
        {"no picture", 0, 9999, 4, 0},
        {"negative sizes", -9999, -9999, 4, 0},
        {"no CPU said", 9999, 9999, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(turning_threads(BitImage{c.width, c.height, nullptr, bytes_per_row_of(c.width)}, c.cpus), c.threads)
            << c.name;
}

TEST(ThreadedBands, TheProcessMayUseAtLeastOneCpu)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(usable_cpus(), CPU_COUNT(&set));
}

}  // namespace
