// CoreFoundation as the platform backends call it: reference-counted objects
// with a type id (booleans, numbers, strings, data, arrays, dictionaries)
// and the retain/release/equality rules they rely on.
//
// Every object starts with a CFObject header: an atomic count, a type id and
// the function that destroys it at count 0. Constant objects (the booleans,
// the key and profile strings) are immortal: retain and release ignore them.
// Create functions follow the platform's Create rule (the caller owns one
// reference); Get functions return borrowed references.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "platform/mac_types.h"

namespace vorla::platform {

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFStringEncoding = UInt32;
using CFNumberType = CFIndex;

// The header of every object of the layer.
struct CFObject {
    mutable std::atomic<long> rc;
    CFTypeID type;
    void (*destroy)(CFObject*);  // NULL for immortal objects
    constexpr CFObject(CFTypeID t, void (*d)(CFObject*)) : rc(1), type(t), destroy(d) {}
};

using CFTypeRef = const void*;

struct __CFBoolean;
struct __CFNumber;
struct __CFString;
struct __CFData;
struct __CFArray;
struct __CFDictionary;
struct __CFAllocator;
using CFBooleanRef = const __CFBoolean*;
using CFNumberRef = const __CFNumber*;
using CFStringRef = const __CFString*;
using CFDataRef = const __CFData*;
using CFArrayRef = const __CFArray*;
using CFMutableArrayRef = __CFArray*;
using CFDictionaryRef = const __CFDictionary*;
using CFMutableDictionaryRef = __CFDictionary*;
using CFAllocatorRef = const __CFAllocator*;

// Type ids of every object kind in the layer, CoreMedia, CoreVideo and
// VideoToolbox included.
enum : CFTypeID {
    kCFTypeIDBoolean = 21,
    kCFTypeIDNumber = 22,
    kCFTypeIDString = 7,
    kCFTypeIDData = 20,
    kCFTypeIDArray = 19,
    kCFTypeIDDictionary = 18,
    kCFTypeIDFormatDescription = 300,
    kCFTypeIDBlockBuffer = 301,
    kCFTypeIDSampleBuffer = 302,
    kCFTypeIDPixelBuffer = 303,
    kCFTypeIDCompressionSession = 304,
    kCFTypeIDDecompressionSession = 305,
};

// The platform's string: bytes held by the object (constants point at
// literals, created strings own a copy).
struct __CFString : CFObject {
    const char* bytes;
    CFIndex length;
    constexpr __CFString(const char* literal, CFIndex n)
        : CFObject(kCFTypeIDString, nullptr), bytes(literal), length(n) {}
};

struct __CFBoolean : CFObject {
    bool value;
    constexpr explicit __CFBoolean(bool v) : CFObject(kCFTypeIDBoolean, nullptr), value(v) {}
};

struct __CFAllocator {
    int unused;
};

// ---- allocators and the generic object calls ----

extern const CFAllocatorRef kCFAllocatorDefault;  // NULL, as on the platform
extern const CFAllocatorRef kCFAllocatorNull;

// +1; returns obj. NULL is a fault (the platform crashes).
CFTypeRef CFRetain(CFTypeRef obj);
// -1; destroys the object when the count reaches 0. NULL is a fault.
void CFRelease(CFTypeRef obj);
CFTypeID CFGetTypeID(CFTypeRef obj);
// Strings and data by content, numbers by value, everything else by identity.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef obj);

// ---- booleans ----

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID();
Boolean CFBooleanGetValue(CFBooleanRef b);

// ---- numbers ----

enum : CFNumberType {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
};

// A new number, or NULL for an unknown type or a NULL value pointer.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Writes the value converted to `type`; false when it does not fit exactly.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// ---- strings ----

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;

// Copies the bytes (the no-copy promise is kept by never depending on the
// caller's memory afterwards). UTF-8 and ASCII only; NULL otherwise.
CFStringRef CFStringCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes,
                                          CFIndex length, CFStringEncoding encoding,
                                          Boolean external, CFAllocatorRef deallocator);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes,
                                    CFIndex length, CFStringEncoding encoding, Boolean external);
// Layer-internal: the string's bytes.
std::string_view cf_string_view(CFStringRef s);

// ---- data ----

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

// ---- arrays ----

using CFArrayRetainCallBack = CFTypeRef (*)(CFAllocatorRef, CFTypeRef);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef, CFTypeRef);
struct CFArrayCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    const void* copyDescription;
    Boolean (*equal)(CFTypeRef, CFTypeRef);
};
// Retain, release, CFEqual: the only callbacks the layer supports.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callbacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
// Borrowed; index outside the array is a fault.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// ---- dictionaries ----

struct CFDictionaryKeyCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    const void* copyDescription;
    Boolean (*equal)(CFTypeRef, CFTypeRef);
    CFHashCode (*hash)(CFTypeRef);
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    const void* copyDescription;
    Boolean (*equal)(CFTypeRef, CFTypeRef);
};
// Retain, release, CFEqual, CFHash: the only callbacks the layer supports.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID();
// Retains every key and value; a later duplicate key replaces the earlier
// value. NULL for other callbacks, NULL keys or values.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
// Borrowed value of a content-equal key, or NULL.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);

// Layer-internal: the header of an object, checked non-NULL.
const CFObject* cf_object(CFTypeRef obj);

}  // namespace vorla::platform
