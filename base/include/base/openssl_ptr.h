#pragma once
// Owning pointers for OpenSSL objects, each freed with its own function, in
// one style wherever the program calls OpenSSL:
//   using X509Ptr = base::OpenSslPtr<X509, X509_free>;

#include <memory>

namespace base {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

}  // namespace base
