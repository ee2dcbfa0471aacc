// CoreFoundation object model: counts, equality and the value types.
#include "platform/core_foundation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "platform/test_seams.h"

namespace vorla::platform {

// Holds its value in i or in f, as is_float says. kind keeps the type it was created with, but
// equality, hashing and reading go only by is_float and the stored value.
struct __CFNumber : CFObject {
    CFNumberType kind;
    bool is_float;
    int64_t i;
    double f;
    __CFNumber(CFNumberType k, bool fl, int64_t iv, double fv, void (*d)(CFObject*))
        : CFObject(kCFTypeIDNumber, d), kind(k), is_float(fl), i(iv), f(fv) {}
};

// Owns a copy of its bytes. CFEqual and CFHash compare these contents, not the object's address.
struct __CFData : CFObject {
    std::vector<UInt8> bytes;
    explicit __CFData(void (*d)(CFObject*)) : CFObject(kCFTypeIDData, d) {}
};

// When the array is destroyed, destroy_array releases every element once, matching the retain
// taken on append.
struct __CFArray : CFObject {
    std::vector<CFTypeRef> values;  // each retained
    explicit __CFArray(void (*d)(CFObject*)) : CFObject(kCFTypeIDArray, d) {}
};

struct __CFDictionary : CFObject {
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;  // each retained
    explicit __CFDictionary(void (*d)(CFObject*)) : CFObject(kCFTypeIDDictionary, d) {}
};

namespace {

// Only the address of this object matters: kCFAllocatorNull points at it, so it differs from
// kCFAllocatorDefault, which is NULL.
constinit __CFAllocator null_allocator{0};
// The two booleans are built with a NULL destroy, so CFRetain and CFRelease leave their counts
// alone and both objects last for the whole program.
constinit __CFBoolean true_object{true};
constinit __CFBoolean false_object{false};

// Stored as an object's destroy function so that CFRelease deletes through the concrete type.
// CFObject has no virtual destructor, so deleting through a CFObject pointer would not run the
// derived destructor.
template <class T>
void destroy_as(CFObject* o) {
    delete static_cast<T*>(o);
}

// Created strings own their bytes in a block after the header.
struct OwnedString : __CFString {
    std::unique_ptr<char[]> storage;
    // The base is initialised before storage, so s.get() is read before the move. The constructor
    // replaces the NULL destroy that __CFString sets, which makes created strings counted and
    // deletable while the literal constants stay immortal.
    OwnedString(std::unique_ptr<char[]> s, CFIndex n) : __CFString(s.get(), n), storage(std::move(s)) {
        destroy = &destroy_as<OwnedString>;
    }
};

// Adapt CFRetain and CFRelease to the callback signature. The allocator argument is ignored.
CFTypeRef retain_callback(CFAllocatorRef, CFTypeRef v) { return CFRetain(v); }
void release_callback(CFAllocatorRef, CFTypeRef v) { CFRelease(v); }

// Drops the one reference an array holds on each of its elements.
void release_all(const std::vector<CFTypeRef>& values) {
    for (CFTypeRef v : values) CFRelease(v);
}

}  // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorNull = &null_allocator;
const CFBooleanRef kCFBooleanTrue = &true_object;
const CFBooleanRef kCFBooleanFalse = &false_object;

// The create functions compare these tables by address, so a copy with the same contents is
// refused.
constinit const CFArrayCallBacks kCFTypeArrayCallBacks{0, &retain_callback, &release_callback,
                                                       nullptr, &CFEqual};
constinit const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{
    0, &retain_callback, &release_callback, nullptr, &CFEqual, &CFHash};
constinit const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{
    0, &retain_callback, &release_callback, nullptr, &CFEqual};

// ---- generic ----

const CFObject* cf_object(CFTypeRef obj) {
    // Every generic call goes through here, so a NULL reference trips check instead of being
    // dereferenced.
    check(obj != nullptr, "CoreFoundation call on NULL");
    return static_cast<const CFObject*>(obj);
}

CFTypeRef CFRetain(CFTypeRef obj) {
    const CFObject* o = cf_object(obj);
    // A NULL destroy marks an immortal object, whose count is never touched. A relaxed increment
    // is enough because the caller already holds a reference.
    if (o->destroy) o->rc.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

void CFRelease(CFTypeRef obj) {
    const CFObject* o = cf_object(obj);
    if (!o->destroy) return;
    // acq_rel makes writes done by other holders before their release visible to the thread that
    // runs destroy.
    long before = o->rc.fetch_sub(1, std::memory_order_acq_rel);
    // A count that was already 0 means the object has been freed.
    check(before > 0, "CFRelease of a released object");
    // Only the release that takes the count from 1 to 0 destroys the object. The const_cast is
    // needed because references are pointers to const.
    if (before == 1) o->destroy(const_cast<CFObject*>(o));
}

CFTypeID CFGetTypeID(CFTypeRef obj) { return cf_object(obj)->type; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    // Identity is checked first, so any object equals itself, including kinds that are compared
    // only by identity. Two NULLs are also equal.
    if (a == b) return true;
    if (!a || !b || CFGetTypeID(a) != CFGetTypeID(b)) return false;
    switch (CFGetTypeID(a)) {
        case kCFTypeIDString:
            return cf_string_view(static_cast<CFStringRef>(a)) ==
                   cf_string_view(static_cast<CFStringRef>(b));
        case kCFTypeIDNumber: {
            auto* x = static_cast<CFNumberRef>(a);
            auto* y = static_cast<CFNumberRef>(b);
            // Mixed integer and float numbers compare as doubles: integer 3 and float 3.0 are
            // equal.
            if (x->is_float || y->is_float) {
                double fx = x->is_float ? x->f : double(x->i);
                double fy = y->is_float ? y->f : double(y->i);
                return fx == fy;
            }
            return x->i == y->i;
        }
        case kCFTypeIDData: {
            auto* x = static_cast<CFDataRef>(a);
            auto* y = static_cast<CFDataRef>(b);
            return x->bytes == y->bytes;
        }
        // Booleans, arrays, dictionaries and the media kinds are equal only when they are the same
        // object, which the check above already handled.
        default: return false;
    }
}

CFHashCode CFHash(CFTypeRef obj) {
    switch (CFGetTypeID(obj)) {
        case kCFTypeIDString: return std::hash<std::string_view>{}(cf_string_view(static_cast<CFStringRef>(obj)));
        case kCFTypeIDNumber: {
            auto* n = static_cast<CFNumberRef>(obj);
            // Equal values hash alike whatever their type.
            if (n->is_float && n->f == std::floor(n->f) && std::fabs(n->f) < 9.2e18)
                return CFHashCode(int64_t(n->f));
            // Any other float hashes with std::hash<double>, and an integer hashes as its own
            // value. So float 3.0 and integer 3 both hash as 3. The 9.2e18 limit above keeps the
            // conversion to int64_t in range.
            return n->is_float ? std::hash<double>{}(n->f) : CFHashCode(n->i);
        }
        case kCFTypeIDData: {
            auto* d = static_cast<CFDataRef>(obj);
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size()));
        }
        // Other kinds hash by address, which matches CFEqual comparing them by identity.
        default: return CFHashCode(reinterpret_cast<uintptr_t>(obj));
    }
}

// ---- booleans ----

CFTypeID CFBooleanGetTypeID() { return kCFTypeIDBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef b) {
    check(CFGetTypeID(b) == kCFTypeIDBoolean, "CFBooleanGetValue of a non-boolean");
    return b->value;
}

// ---- numbers ----

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    // A non-zero status from injected_failure, or a NULL value pointer, returns NULL before
    // anything is read.
    if (injected_failure("CFNumberCreate") != noErr || !value) return nullptr;
    int64_t i = 0;
    double f = 0;
    bool is_float = false;
    // Every integer width widens to int64_t and both float widths widen to double, so each number
    // keeps a single representation per family.
    switch (type) {
        case kCFNumberSInt8Type: i = *static_cast<const int8_t*>(value); break;
        case kCFNumberSInt16Type: i = *static_cast<const int16_t*>(value); break;
        case kCFNumberSInt32Type: i = *static_cast<const int32_t*>(value); break;
        case kCFNumberSInt64Type: i = *static_cast<const int64_t*>(value); break;
        case kCFNumberFloat32Type: f = *static_cast<const float*>(value), is_float = true; break;
        case kCFNumberFloat64Type: f = *static_cast<const double*>(value), is_float = true; break;
        default: return nullptr;
    }
    return new __CFNumber(type, is_float, i, f, &destroy_as<__CFNumber>);
}

namespace {
// Range-checks before narrowing. For example, 300 stored as SInt8 returns false and leaves the
// output untouched.
template <class T>
bool store_integer(int64_t v, void* out) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    *static_cast<T*>(out) = T(v);
    return true;
}
}  // namespace

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    check(CFGetTypeID(number) == kCFTypeIDNumber && value, "CFNumberGetValue arguments");
    // Float requests always succeed. An integer is converted to double, and Float32 narrows the
    // value from double.
    if (type == kCFNumberFloat64Type || type == kCFNumberFloat32Type) {
        double f = number->is_float ? number->f : double(number->i);
        if (type == kCFNumberFloat64Type) *static_cast<double*>(value) = f;
        else *static_cast<float*>(value) = float(f);
        return true;
    }
    int64_t i = number->i;
    // A float reads as an integer only when it is whole and below 9.2e18 in magnitude: 4.0 gives
    // 4, while 4.5 or NaN gives false.
    if (number->is_float) {
        if (!(number->f == std::floor(number->f)) || std::fabs(number->f) >= 9.2e18) return false;
        i = int64_t(number->f);
    }
    switch (type) {
        case kCFNumberSInt8Type: return store_integer<int8_t>(i, value);
        case kCFNumberSInt16Type: return store_integer<int16_t>(i, value);
        case kCFNumberSInt32Type: return store_integer<int32_t>(i, value);
        case kCFNumberSInt64Type: return store_integer<int64_t>(i, value);
        default: return false;
    }
}

// ---- strings ----

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
    // A negative length, or NULL bytes with a positive length, gives NULL. Length 0 with NULL
    // bytes makes an empty string.
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    // The bytes are stored as given; they are not checked against the encoding.
    if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
    // make_unique<char[]> value-initialises the buffer, so the extra byte is a NUL after the
    // content, outside length.
    auto storage = std::make_unique<char[]>(size_t(length) + 1);
    if (length) std::memcpy(storage.get(), bytes, size_t(length));
    return new OwnedString(std::move(storage), length);
}

// Delegates to the copying create and ignores the deallocator, so the string never frees or refers
// to the caller's buffer.
CFStringRef CFStringCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes,
                                          CFIndex length, CFStringEncoding encoding,
                                          Boolean external, CFAllocatorRef) {
    return CFStringCreateWithBytes(allocator, bytes, length, encoding, external);
}

// The view stays valid only while the string lives.
std::string_view cf_string_view(CFStringRef s) {
    check(CFGetTypeID(s) == kCFTypeIDString, "string call on a non-string");
    return {s->bytes, size_t(s->length)};
}

// ---- data ----

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    // Uses the same argument rule as strings. With length 0 and NULL bytes, assign gets an empty
    // range and the data is empty.
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    auto* d = new __CFData(&destroy_as<__CFData>);
    d->bytes.assign(bytes, bytes + length);
    return d;
}

// For empty data, vector::data() may return NULL.
const UInt8* CFDataGetBytePtr(CFDataRef data) {
    check(CFGetTypeID(data) == kCFTypeIDData, "CFDataGetBytePtr of a non-data");
    return data->bytes.data();
}

CFIndex CFDataGetLength(CFDataRef data) {
    check(CFGetTypeID(data) == kCFTypeIDData, "CFDataGetLength of a non-data");
    return CFIndex(data->bytes.size());
}

// ---- arrays ----

namespace {
// Releases each element before freeing the array, so elements held only by the array are destroyed
// with it.
void destroy_array(CFObject* o) {
    auto* a = static_cast<__CFArray*>(o);
    release_all(a->values);
    delete a;
}

// References are pointers to const, but the mutating calls share this helper, hence the
// const_cast.
__CFArray* array_of(CFTypeRef obj) {
    check(CFGetTypeID(obj) == kCFTypeIDArray, "array call on a non-array");
    return const_cast<__CFArray*>(static_cast<const __CFArray*>(obj));
}
}  // namespace

// Capacity is ignored. Only the shared callback table is accepted, checked by address.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callbacks) {
    if (callbacks != &kCFTypeArrayCallBacks) return nullptr;
    return new __CFArray(&destroy_array);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    // The array takes its own reference. A NULL value is a fault through cf_object.
    array_of(array)->values.push_back(CFRetain(value));
}

CFIndex CFArrayGetCount(CFArrayRef array) { return CFIndex(array_of(array)->values.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    auto* a = array_of(array);
    check(index >= 0 && size_t(index) < a->values.size(), "array index out of range");
    return a->values[size_t(index)];
}

// ---- dictionaries ----

namespace {
// Releases each key and each value, undoing the two retains CFDictionarySetValue took.
void destroy_dictionary(CFObject* o) {
    auto* d = static_cast<__CFDictionary*>(o);
    for (auto& [k, v] : d->entries) {
        CFRelease(k);
        CFRelease(v);
    }
    delete d;
}

__CFDictionary* dictionary_of(CFTypeRef obj) {
    check(CFGetTypeID(obj) == kCFTypeIDDictionary, "dictionary call on a non-dictionary");
    return const_cast<__CFDictionary*>(static_cast<const __CFDictionary*>(obj));
}
}  // namespace

CFTypeID CFDictionaryGetTypeID() { return kCFTypeIDDictionary; }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks ||
        valueCallBacks != &kCFTypeDictionaryValueCallBacks)
        return nullptr;
    return new __CFDictionary(&destroy_dictionary);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    // NULL keys or values are rejected before any object is created, so a failure leaves nothing
    // to release.
    if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
    for (CFIndex i = 0; i < count; ++i)
        if (!keys[i] || !values[i]) return nullptr;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
    if (!d) return nullptr;
    // Entries are added in order, so a duplicate key keeps the later value.
    for (CFIndex i = 0; i < count; ++i) CFDictionarySetValue(d, keys[i], values[i]);
    return d;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    auto* d = dictionary_of(dict);
    check(key && value, "NULL dictionary key or value");
    // The value is retained before the search. Storing the value a key already holds therefore
    // never drops it to zero between the release and the store.
    CFRetain(value);
    for (auto& [k, v] : d->entries) {
        // Linear scan by CFEqual. On a match the existing key object stays and only the value is
        // swapped.
        if (CFEqual(k, key)) {
            CFRelease(v);
            v = value;
            return;
        }
    }
    // A new key is retained and appended, so entries keep their insertion order.
    d->entries.emplace_back(CFRetain(key), value);
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    auto* d = dictionary_of(dict);
    if (!key) return nullptr;
    // NULL keys return NULL above instead of faulting. The hash is compared first as a cheap
    // filter before CFEqual.
    CFHashCode h = CFHash(key);
    for (auto& [k, v] : d->entries)
        if (CFHash(k) == h && CFEqual(k, key)) return v;
    return nullptr;
}

}  // namespace vorla::platform
