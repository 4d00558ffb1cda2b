// treecount: a shared library built on the walk library embedded in its build.
#pragma once

// The number of entries under root, the root included; -1 if the walk failed.
long countEntries(const char* root);
// The number of regular files under root; -1 if the walk failed.
long countFiles(const char* root);
