#pragma once
// Include from a .cpp only: it turns one warning off for the rest of that file, which is where
// the warning is reported (at the closing brace of each coroutine, after every include).
//
// A GCC 12 false positive (GCC PR 109224): an Asio coroutine's frame is allocated and freed by
// the operator new/delete pair of awaitable_frame_base, both going through Asio's recycling
// allocator. GCC inlines the operator new down to aligned_alloc but calls the operator delete,
// and then reports that pair as mismatched. Only files in which GCC reports it include this.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
