// Failures tests inject into the voice-capture DMO's calls (see dmo.h, testing).
#ifndef SONAVEL_PLATFORM_DMO_DMO_FAULTS_H_
#define SONAVEL_PLATFORM_DMO_DMO_FAULTS_H_

#include "platform/kernel/kernel.h"

namespace sonavel::platform::dmo {

// The injected result for the named call, or S_OK (and the injection is used up).
HRESULT InjectedDmoFault(const char* operation);

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_DMO_FAULTS_H_
