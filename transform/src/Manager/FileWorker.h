// The file worker of a handle runs the frame path, and with it the user's
// callbacks, without the slot lock. The exports ask which handle's worker
// the calling thread is, so that a callback calling back into its own handle
// never waits for a lock held by a thread that is joining this worker.
#pragma once

// The handle whose file worker runs on the calling thread, or NULL.
const void* VL_FileWorkerHandle();
