// Releases a reference-counted platform object and clears the pointer to it; null is fine.
#ifndef SONAVEL_SYSTEM_SAFE_RELEASE_H_
#define SONAVEL_SYSTEM_SAFE_RELEASE_H_

namespace sonavel {

template <typename T>
void SafeRelease(T** object) {
  if (*object != nullptr) {
    (*object)->Release();
    *object = nullptr;
  }
}

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_SAFE_RELEASE_H_
