// Objects handed to Python belong to the process that made them. A child
// made by fork() holds copies whose threads (the OpenMP workers, the
// telemetry worker) do not exist in it and whose store connections are the
// parent's: it refuses them with an error that names the way out, and never
// destroys them (destruction would join threads that are not there and close
// connections the parent still uses). Objects the child makes itself work as
// in any process.
//
// Thread safety: every function may be called from any thread; the record is
// kept consistent across fork() by handlers installed on first use.
#pragma once

namespace velquin::python {

// Records that this process made `object`.
void RecordOwner(const void* object);

// Drops the record of `object`; true when this process made it (or it was
// never recorded), false for a copy inherited through fork().
bool ReleaseOwner(const void* object);

// Throws std::runtime_error, naming `kind` and the "spawn" start method, when
// `object` was made by another process.
void RequireOwnedHere(const void* object, const char* kind);

}  // namespace velquin::python
