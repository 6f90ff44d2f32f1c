// Holds one reference to a platform (COM-style) object and releases it.
//
//   sonavel::test::Ref<IMMDevice> device;
//   enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Put());
#ifndef SONAVEL_TESTS_SUPPORT_COM_REF_H_
#define SONAVEL_TESTS_SUPPORT_COM_REF_H_

namespace sonavel {
namespace test {

template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller holds.
  explicit Ref(T* object) : object_(object) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Releases what is held and lends the slot to a call that hands out a reference.
  T** Put() {
    Reset();
    return &object_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Reset() {
    if (object_ != nullptr) {
      object_->Release();
      object_ = nullptr;
    }
  }

 private:
  T* object_ = nullptr;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_COM_REF_H_
