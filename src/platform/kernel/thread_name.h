// Names the calling thread for debuggers and system tools. A helper of this project, not a
// platform call: the platform's own ways differ by system and version.
#ifndef SONAVEL_PLATFORM_KERNEL_THREAD_NAME_H_
#define SONAVEL_PLATFORM_KERNEL_THREAD_NAME_H_

namespace sonavel {

// UTF-8; cut to what the system keeps (15 bytes on Linux), never inside a character.
void SetCurrentThreadName(const char* name);

}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_THREAD_NAME_H_
