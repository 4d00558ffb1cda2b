// The library's version and the namespace its ABI lives in. Every header of
// the library opens its namespace with WALKER_BEGIN_NAMESPACE, so that code
// built against the headers of one version and an archive of another fails
// to link rather than share layouts that differ.
#pragma once

#define WALKER_VERSION "1.3.0"
// major * 10000 + minor * 100 + patch, for comparisons in the preprocessor.
#define WALKER_VERSION_NUMBER 10300

#define WALKER_BEGIN_NAMESPACE \
  namespace walker {           \
  inline namespace v1_3 {
#define WALKER_END_NAMESPACE \
  }                          \
  }
