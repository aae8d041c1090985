// SPDX-License-Identifier: Apache-2.0
// Memory that only the parent uses, such as its tables of children, kept out
// of every fork.
//
// A fork shares each of the parent's pages with the child until one of them
// writes it, then copies it. The parent writes its tables at every accept
// and every reap, so each of their pages shared with a live child is copied
// on the parent's next write to it, and the fork itself copies the page
// tables that map them. Pages the child never gets cost neither.
#pragma once

#include <cstddef>

// bytes of zero-filled memory that no child inherits (a child that touched
// it would fault). Falls back to ordinary memory, which forks copy, when the
// kernel refuses; nullptr only when there is no memory at all.
void *parent_only_pages(size_t bytes);
