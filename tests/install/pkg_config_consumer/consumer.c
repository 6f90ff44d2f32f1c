/* Captures from device 0 with the C interface until a few blocks arrived; prints the count. */
#define _POSIX_C_SOURCE 200809L

#include <sonavel/sonavel_c.h>
#include <stdio.h>
#include <time.h>

static void on_block(const char* data, int length, void* user_data) {
  (void)data;
  (void)length;
  /* user_data is the address of blocks in main, as passed to sonavel_set_callback. */
  ++*(int*)user_data;
}

int main(void) {
  int blocks = 0;
  int count = 0;
  int waited = 0;
  long result;
  /* 10,000,000 ns, that is 10 ms for each wait. */
  const struct timespec pause = {0, 10000000L};
  sonavel_capture* capture = sonavel_create();
  result = sonavel_init(capture);
  /* Each step runs only if those before it succeeded, so result keeps the first failure for the
     message at the end. */
  if (result == SONAVEL_OK) {
    result = sonavel_device_count(capture, &count);
  }
  if (result == SONAVEL_OK) {
    result = sonavel_set_callback(capture, on_block, &blocks);
  }
  if (result == SONAVEL_OK) {
    result = sonavel_set_device(capture, 0);
  }
  if (result == SONAVEL_OK) {
    result = sonavel_start(capture);
  }
  /* At most 3000 waits, about 30 seconds. Running out of time leaves result at SONAVEL_OK, so the
     return value tests blocks again. */
  while (result == SONAVEL_OK && *(volatile int*)&blocks < 10 && waited++ < 3000) {
    nanosleep(&pause, NULL);
  }
  sonavel_destroy(capture); /* stops first: no callback after it */
  if (result != SONAVEL_OK) {
    fprintf(stderr, "pkg-config consumer: %s (%ld)\n", sonavel_result_name(result), result);
    return 1;
  }
  printf("pkg-config consumer: %d devices, %d blocks\n", count, blocks);
  return blocks >= 10 ? 0 : 1;
}
