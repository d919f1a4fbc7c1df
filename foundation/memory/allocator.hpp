#pragma once

// The process's allocator, held to what the program needs at once. glibc gives a thread an arena of
// its own as threads contend, up to eight per core, and an arena keeps the large blocks freed into it
// (a chunk's 2 MiB buffers) for its own thread's next use: with a pool of threads per core that is
// tens of MiB held for nothing on a many-core machine. Handing the blocks back as they are freed
// (a fixed mmap threshold) costs two to three times the CPU in page faults (measured), so instead the
// threads share few arenas and a job hands back what it freed when it ends.
namespace foundation::memory {

// Once, first thing in main, before any thread starts: two arenas, which the backup and restore
// pools share without measurable contention, and no per-thread caches. Each thread's cache keeps up to
// seven freed blocks of every small size for that thread alone, and a run against a far service keeps
// hundreds of threads waiting on calls: their caches held 15-20 MiB of a 90 MiB peak, while a first
// backup of 100,000 small files takes as much CPU time without them. glibc takes that setting only
// from the environment at start, so the program starts itself once more here (the same process and
// arguments); the programs it starts later get the environment it was given. A size the caller set
// is kept, and a program started under a preloaded library (valgrind, heaptrack) is left as started.
void share_allocator_arenas();

// What the allocator holds free goes back to the system (the end of a job, which freed much).
void release_free_memory();

}  // namespace foundation::memory
