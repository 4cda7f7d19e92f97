// What each library exports.
//
// The libraries are built with hidden visibility: a class or function leaves its shared library
// only when its declaration carries its library's macro. On ELF the same attribute marks a
// definition for export and a declaration for import, so one form serves the libraries and
// their users alike. Templates and inline functions need no macro: users instantiate them.
#pragma once

#define ORX_VISIBLE __attribute__((visibility("default")))

#define ORX_COMMON_API ORX_VISIBLE
#define ORX_CORE_API ORX_VISIBLE
#define ORX_MESSAGE_API ORX_VISIBLE
#define ORX_LIBLOCAL_API ORX_VISIBLE
