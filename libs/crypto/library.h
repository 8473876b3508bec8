// The crypto library's process-wide state.
//
// Thread-safety: call once, early, before any other thread uses the library.
#pragma once

namespace rodad::crypto {

// OpenSSL frees its global state from an at-exit handler by default. An embedding process
// (Python ending with daemon threads still inside engine calls) keeps running such threads while
// the exit handlers run, and a thread that then signs or hashes reads freed locks. Called before
// OpenSSL's first use, this keeps that state for the life of the process instead; the process's
// end returns the memory. Later calls change nothing.
void keep_through_process_exit();

// OpenSSL reads its configuration, and the environment that names it, at the first use that needs
// it, wherever that is. Called where the environment cannot change under it (the binding's
// import, holding the host's lock), that read happens there instead of on an engine thread while
// the host writes the environment. Later calls change nothing.
void load_configuration();

}  // namespace rodad::crypto
