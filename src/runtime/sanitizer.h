// Whether this build runs under AddressSanitizer (with its leak checker),
// as either compiler tells it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RT_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef RT_ADDRESS_SANITIZER
#define RT_ADDRESS_SANITIZER 0
#endif
