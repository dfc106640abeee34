/* The floor: reads one line and answers it with a fixed text, then waits for the end of input. */
#include <string.h>
#include <unistd.h>

static const char kAnswer[] =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"2025-03-26\",\"capabilities\":"
    "{\"resources\":{\"subscribe\":true,\"listChanged\":true},\"tools\":{\"listChanged\":true}},"
    "\"serverInfo\":{\"name\":\"ostrel-pellux-mcp-server\",\"version\":\"1.0.0\"}}}\n";

int main(void) {
  char buf[4096];
  int answered = 0;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (!answered && memchr(buf, '\n', (size_t)n) != NULL) {
      if (write(1, kAnswer, sizeof kAnswer - 1) < 0) return 1;
      answered = 1;
    }
  }
}
