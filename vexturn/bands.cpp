// The bands made and written in order (bands.h). Every thread of a run
// does the same: it takes the next band, turns it into a buffer of its
// own, waits until the band before is written, and writes its band; so a
// band goes out from the cache of the CPU that turned it, while the other
// threads turn the bands after it. One lock orders the takes and the
// writes, and with them every use of the output, whichever thread makes
// it. A run without threads goes the plain way, taking no lock.
#include "vexturn/bands.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "bitimage/process.h"

// The record the threads of a run share, on the heap: a thread that has
// not begun when the run no longer needs it may outlive the caller's
// frame, so the last thread to leave it frees it. What is set before the
// threads start is only read after; the rest is read and written under
// `lock`, but that `written` may be read without it.
struct SharedBands {
    BitImage src;
    char direction;
    Kernel kernel;
    int64_t stride;     // of a destination row
    int32_t rows;       // of the turned image
    int64_t band_size;  // of a band buffer: TURN_BAND_ROWS rows at most
    int threads;        // started beside the calling thread

    pthread_mutex_t lock;
    int holders;         // threads that still use the record
    int joined;          // threads beside that have begun, each its number
    int going;           // the output is open: bands may be taken
    int closed;          // no band is taken from now on
    int busy;            // threads beside that take their own signals (bands.h)
    int32_t taken_beside;  // bands they took
    Output *out;
    int32_t next_first;  // the first row of the next band to be taken
    int32_t taken;       // bands taken, in order: band k is the k-th taken
    int32_t written;     // bands written, in order: the compiler's atomics
                         // set it and read it (written_now)
    int32_t called;      // the band whose turn to be written comes next
    int writer_cpu;      // where the band being written is written from
    BidError failure;    // of a write, after which no band is taken
    // Thread i (the calling one is 0) sleeps on wake[i] for what
    // awaited[i] says: band k's call, or one of the states below.
    pthread_cond_t wake[MAX_THREADS_BESIDE + 1];
    int32_t awaited[MAX_THREADS_BESIDE + 1];
};

namespace {

// What a thread that sleeps waits for, but a band's call.
const int32_t RUNNING = -1, AWAITING_GO = -2, AWAITING_QUIET = -3;

// Room for the kernels' tiles on the stack, which the sanitizers enlarge,
// with much to spare; a thread's default stack is 8 MiB of address space,
// which a limit on it might refuse.
const size_t THREAD_STACK = 1 << 20;

// How long a thread whose band is called spins for its turn: the last
// quarter of a band is written in some tens of microseconds, and this is
// several times that. Woken from a sleep instead, it would start its write
// about that quarter late, at every band.
const int SPINS = 20000;

inline void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Bands written so far, read without the lock by a thread that spins for
// its turn.
inline int32_t written_now(const SharedBands &t)
{
    return __atomic_load_n(&t.written, __ATOMIC_ACQUIRE);
}

int64_t bytes_of(const SharedBands &t, int32_t first, int32_t end)
{
    return static_cast<int64_t>(end - first) * t.stride;
}

// The plain way: each band turned and written in turn.
BidError take_bands_alone(SharedBands &t, uint8_t *band)
{
    for (int32_t first = 0, end; first < t.rows; first = end) {
        end = band_end(t.src, t.direction, first, TURN_BAND_ROWS);
        turn_band_with(t.kernel, band, first, end, t.src, t.direction);
        BidError written = write_output(t.out, band, bytes_of(t, first, end));
        if (written != BID_OK)
            return written;
    }
    return BID_OK;
}

// The first of the two writes of a band of `size` bytes: some three
// quarters of it, up to an edge of the file's 64 KiB blocks where one lies
// in the third quarter. The page cache takes a block that one write fills
// whole in a large folio, where two writes split it into small ones: the
// band's writes then cost some 4% less.
int64_t head_of(const Output &out, int64_t size)
{
    const int64_t BLOCK = 64 << 10;
    int64_t at = out.written + out.used, edge = (at + size - size / 4) / BLOCK * BLOCK;
    return edge > at + size / 2 ? edge - at : size - size / 4;
}

// Thread `self` sleeps, with the lock held, until woken for `what`.
void sleep_for(SharedBands &t, int self, int32_t what)
{
    t.awaited[self] = what;
    pthread_cond_wait(&t.wake[self], &t.lock);
    t.awaited[self] = RUNNING;
}

void wake_all_awaiting(SharedBands &t, int32_t what)
{
    for (int i = 0; i <= MAX_THREADS_BESIDE; ++i)
        if (t.awaited[i] == what)
            pthread_cond_signal(&t.wake[i]);
}

// Band k's turn to be written comes next: wakes the thread that sleeps
// for it, or after a failure every thread that sleeps for a band.
void call_band(SharedBands &t, int32_t k)
{
    t.called = k;
    for (int i = 0; i <= MAX_THREADS_BESIDE; ++i)
        if (t.awaited[i] == k || (t.failure != BID_OK && t.awaited[i] >= 0))
            pthread_cond_signal(&t.wake[i]);
}

// Waits, with the lock held, until band k may be written or a write has
// failed. Once the band is called, the write before it is in its last
// piece, and the wait is a spin rather than another sleep; but never on
// the CPU of the thread it waits for, which could not go on meanwhile.
void wait_for_turn(SharedBands &t, int self, int32_t k)
{
    while (written_now(t) != k && t.failure == BID_OK) {
        if (t.called != k || sched_getcpu() == t.writer_cpu) {
            sleep_for(t, self, k);
            continue;
        }
        pthread_mutex_unlock(&t.lock);
        for (int spin = 0; spin < SPINS && written_now(t) != k; ++spin)
            pause_a_moment();
        pthread_mutex_lock(&t.lock);
        // Still not done, as when the writer lost its CPU: it wakes this
        // thread when it is.
        if (written_now(t) != k && t.failure == BID_OK)
            sleep_for(t, self, k);
    }
}

// Takes bands, turns them into `band` and writes them, each in its turn,
// until every band is taken or a write fails: thread `self` of the run.
void take_bands(SharedBands &t, int self, uint8_t *band)
{
    pthread_mutex_lock(&t.lock);
    while (!t.closed && t.failure == BID_OK && t.next_first < t.rows) {
        int32_t k = t.taken++, first = t.next_first;
        int32_t end = t.next_first = band_end(t.src, t.direction, first, TURN_BAND_ROWS);
        t.taken_beside += self > 0;
        pthread_mutex_unlock(&t.lock);
        turn_band_with(t.kernel, band, first, end, t.src, t.direction);
        pthread_mutex_lock(&t.lock);
        wait_for_turn(t, self, k);
        if (t.failure == BID_OK) {
            // The lock is let go for the write: the band before is written
            // and the one after waits for this one, so no other thread uses
            // the output meanwhile. The next band is called before the last
            // part of this one is written, about a quarter, so that its
            // thread is awake to write it as soon as this one is done.
            t.writer_cpu = sched_getcpu();
            pthread_mutex_unlock(&t.lock);
            int64_t size = bytes_of(t, first, end), head = head_of(*t.out, size);
            BidError written = write_output(t.out, band, head);
            pthread_mutex_lock(&t.lock);
            call_band(t, k + 1);
            pthread_mutex_unlock(&t.lock);
            if (written == BID_OK)
                written = write_output(t.out, band + head, size - head);
            pthread_mutex_lock(&t.lock);
            t.failure = written;
            __atomic_store_n(&t.written, k + 1, __ATOMIC_RELEASE);
            call_band(t, k + 1);
        }
    }
    pthread_mutex_unlock(&t.lock);
}

// The record is left by one of its threads; the last one frees it.
void leave(SharedBands *t)
{
    pthread_mutex_lock(&t->lock);
    int last = --t->holders == 0;
    pthread_mutex_unlock(&t->lock);
    if (!last)
        return;
    for (int i = 0; i <= MAX_THREADS_BESIDE; ++i)
        pthread_cond_destroy(&t->wake[i]);
    pthread_mutex_destroy(&t->lock);
    std::free(t);
}

// A thread beside the calling one: its own buffer, made while the output
// is opened, then bands once it is, unless the run went on without it. It
// takes its own signals only while it is busy with bands, when the
// calling thread takes no step of the temporary file: from the moment the
// output is open until the calling thread has seen it done.
void *take_bands_beside(void *shared)
{
    SharedBands &t = *static_cast<SharedBands *>(shared);
    Buffer band = allocate_buffer(t.band_size);
    pthread_mutex_lock(&t.lock);
    int self = ++t.joined;
    while (!t.going && !t.closed)
        sleep_for(t, self, AWAITING_GO);
    int going = !t.closed && band.bytes != nullptr;
    t.busy += going;
    pthread_mutex_unlock(&t.lock);
    if (going) {
        take_thread_signals(1);
        take_bands(t, self, band.bytes);
        take_thread_signals(0);
        pthread_mutex_lock(&t.lock);
        --t.busy;
        wake_all_awaiting(t, AWAITING_QUIET);
        pthread_mutex_unlock(&t.lock);
    }
    release_buffer(band);
    leave(&t);
    return nullptr;
}

// Starts the threads, detached: the run waits for the bands they take,
// never for a thread to begin. Each may run on any of the process's CPUs
// but the one the calling thread is on: placed beside it, a new thread
// takes its CPU until the scheduler moves one of the two, up to a
// millisecond later. Each then runs where the scheduler puts it.
void start_threads(SharedBands &t, int wanted)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, THREAD_STACK);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    cpu_set_t elsewhere;
    int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && sched_getaffinity(0, sizeof elsewhere, &elsewhere) == 0 &&
        CPU_COUNT(&elsewhere) > 1) {
        CPU_CLR(here, &elsewhere);
        pthread_attr_setaffinity_np(&attributes, sizeof elsewhere, &elsewhere);
    }
    sigset_t saved = block_signals_for_threads();
    pthread_mutex_lock(&t.lock);
    for (; t.threads < wanted; ++t.threads) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, take_bands_beside, &t) != 0)
            break;
        ++t.holders;
    }
    pthread_mutex_unlock(&t.lock);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attributes);
}

// No more bands are taken; threads that wait to go end.
void close_bands(SharedBands &t)
{
    pthread_mutex_lock(&t.lock);
    t.closed = 1;
    wake_all_awaiting(t, AWAITING_GO);
    pthread_mutex_unlock(&t.lock);
}

}  // namespace

int turning_threads(BitImage src, int cpus)
{
    BitImage dst = turned_record(src);
    if (cpus <= 1 || dst.height <= TURN_BAND_ROWS || raster_size(dst) < THREADED_BYTES)
        return 0;
    int bands = (dst.height + TURN_BAND_ROWS - 1) / TURN_BAND_ROWS;
    int threads = cpus - 1 < THREADS_BESIDE ? cpus - 1 : THREADS_BESIDE;
    return threads < bands - 1 ? threads : bands - 1;
}

int usable_cpus()
{
    // The set grows until it holds every CPU the kernel knows of.
    for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 1;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : errno == EINVAL ? 0 : 1;
        CPU_FREE(set);
        if (count > 0)
            return count;
    }
    return 1;
}

int prepare_bands(Bands *bands, BitImage src, char direction, Kernel kernel, int threads)
{
    BitImage dst = turned_record(src);
    int64_t stride = dst.bytes_per_row;
    int64_t band_size = static_cast<int64_t>(dst.height < TURN_BAND_ROWS ? dst.height : TURN_BAND_ROWS) * stride;
    void *memory = std::calloc(1, sizeof(SharedBands));
    bands->band = allocate_buffer(band_size);
    if (memory == nullptr || bands->band.bytes == nullptr) {
        std::free(memory);
        release_buffer(bands->band);
        *bands = Bands{nullptr, Buffer{nullptr, 0}, 0, 0};
        return 0;
    }
    SharedBands &t = *new (memory) SharedBands();
    bands->shared = &t;
    bands->taken_beside = 0;
    t.src = src;
    t.direction = direction;
    t.kernel = kernel;
    t.stride = stride;
    t.rows = dst.height;
    t.band_size = band_size;
    pthread_mutex_init(&t.lock, nullptr);
    for (int i = 0; i <= MAX_THREADS_BESIDE; ++i) {
        pthread_cond_init(&t.wake[i], nullptr);
        t.awaited[i] = RUNNING;
    }
    t.holders = 1;
    t.written = 0;
    t.writer_cpu = -1;
    t.failure = BID_OK;
    if (threads > 0)
        start_threads(t, threads < MAX_THREADS_BESIDE ? threads : MAX_THREADS_BESIDE);
    bands->threads = t.threads;
    return 1;
}

BidError turn_and_write_bands(Bands *bands, Output *out)
{
    SharedBands &t = *bands->shared;
    t.out = out;
    if (t.threads == 0) {
        close_bands(t);
        return take_bands_alone(t, bands->band.bytes);
    }
    pthread_mutex_lock(&t.lock);
    t.going = 1;
    wake_all_awaiting(t, AWAITING_GO);
    pthread_mutex_unlock(&t.lock);
    take_bands(t, 0, bands->band.bytes);
    // Every band taken is written, or none will be, and no thread beside
    // takes a signal: then none uses the picture or the output again.
    pthread_mutex_lock(&t.lock);
    while (t.busy > 0 || (written_now(t) != t.taken && t.failure == BID_OK))
        sleep_for(t, 0, AWAITING_QUIET);
    t.closed = 1;
    BidError failure = t.failure;
    bands->taken_beside = t.taken_beside;
    pthread_mutex_unlock(&t.lock);
    return failure;
}

void release_bands(Bands *bands)
{
    if (bands->shared != nullptr) {
        close_bands(*bands->shared);
        leave(bands->shared);
    }
    release_buffer(bands->band);
    *bands = Bands{nullptr, Buffer{nullptr, 0}, 0, 0};
}
