/*
 * tunnel_via_service: the smallest complete client of the QuorTunnel service.
 *
 *   tunnel_via_service CONFIG.json [HOLD_MS]
 *
 * Reads the core configuration from a file, asks the service for a tunnel (starting the
 * service when it is not running), prints the outcome in words, holds the tunnel for HOLD_MS
 * milliseconds (default 3000) unless it ends earlier, and ends it. Exits 0 when the tunnel ran.
 *
 * The service serves only the installed client (<InstallDir>\quor.exe): run from anywhere else
 * this program is told "the service did not admit this program", which is the service working.
 *
 * Built with the static archive (one exe, the mingw-w64 C++ driver links it):
 *   x86_64-w64-mingw32-gcc -std=c99 -Iinclude -c tunnel_via_service.c
 *   x86_64-w64-mingw32-g++ -static tunnel_via_service.o build/windows/libquorclient.a
 *       -ladvapi32 -lshell32 -lole32 -lbcrypt -lnetapi32 -luserenv -o tunnel_via_service.exe
 * or with quorclient.dll, shipped beside the exe (any toolchain; the import library for it):
 *   cl tunnel_via_service.c /I include build\windows\quorclient.lib
 *   x86_64-w64-mingw32-gcc -std=c99 -Iinclude tunnel_via_service.c
 *       build/windows/libquorclient.dll.a -o tunnel_via_service.exe
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorclient.h"

static void QUOR_CALL LogLine(void* context, QUOR_LOG_LEVEL level, const char* message) {
  (void)context;
  fprintf(stderr, "%s: %s\n", level == QUOR_LOG_ERROR ? "error" : "info", message);
}

/* The whole file in memory; NULL when it cannot be read. */
static char* ReadConfig(const char* path, size_t* length) {
  FILE* file = fopen(path, "rb");
  char* text = NULL;
  size_t size = 0;
  size_t got = 0;
  char chunk[4096];
  if (file == NULL) return NULL;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    char* grown = (char*)realloc(text, size + got);
    if (grown == NULL) {
      free(text);
      fclose(file);
      return NULL;
    }
    text = grown;
    memcpy(text + size, chunk, got);
    size += got;
  }
  fclose(file);
  *length = size;
  return text;
}

int main(int argc, char** argv) {
  QUOR_CLIENT_SETTINGS settings = {0};
  QUOR_CLIENT* client = NULL;
  QUOR_TUNNEL_REQUEST request = {0};
  QUOR_TUNNEL* tunnel = NULL;
  QUOR_STATUS status = {0};
  QUOR_RESULT result;
  unsigned long hold_ms = argc > 2 ? strtoul(argv[2], NULL, 10) : 3000;
  size_t length = 0;
  char* config;

  if (argc < 2) {
    fprintf(stderr, "usage: tunnel_via_service CONFIG.json [HOLD_MS]\n");
    return 2;
  }
  config = ReadConfig(argv[1], &length);
  if (config == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  settings.size = sizeof settings;
  settings.logger = LogLine;
  if (QuorClientCreate(&settings, &client) != QUOR_OK) {
    free(config);
    return 2;
  }

  /* The geo files stay the installed ones: no geo data in the request. */
  request.config = config;
  request.config_length = length;
  result =
      QuorTunnelViaService(client, &request, QUOR_CONNECT_START_SERVICE, 60000, &tunnel, &status);
  /* The library keeps nothing of the configuration: it may go now. */
  free(config);

  printf("result: %s\n", QuorResultText(result));
  if (result == QUOR_PROTOCOL_ERROR && status.fault == QUOR_FAULT_UNTRUSTED_PEER) {
    printf("the service pipe is served by process %lu, not by the service (%lu)\n",
           (unsigned long)status.peer_process_id, (unsigned long)status.expected_process_id);
  } else if (status.win32_error != 0) {
    printf("windows error: %lu\n", (unsigned long)status.win32_error);
  }
  if (result == QUOR_TUNNEL_RUNNING) {
    if (QuorTunnelWait(tunnel, (uint32_t)hold_ms, &status) == QUOR_OK) {
      printf("the tunnel ended by itself\n");
    }
    QuorTunnelEnd(tunnel, QUOR_END_BY_CLOSE, NULL);
    printf("tunnel ended\n");
    QuorTunnelClose(tunnel);
  }
  fflush(stdout);
  QuorClientDestroy(client);
  return result == QUOR_TUNNEL_RUNNING ? 0 : 1;
}
