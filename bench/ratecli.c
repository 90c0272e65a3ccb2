// Constant-rate HTTP/1.1 load client: keeps a fixed request rate over a set of
// keep-alive connections and reports the latency distribution.
//
// Requests follow a schedule (evenly spaced over all connections) instead of
// being sent as fast as answers come back. Latency is measured from the time
// a request was due, not from when it could finally be sent, so a stall of
// the server shows up in the percentiles instead of silently lowering the
// rate.
//
//   ratecli -p PORT -r RATE -c CONNS -t THREADS -d SECONDS [-w WARMUP]
//           [-H 'Name: value']... PATH
//
// Prints one line of key=value pairs (latencies in milliseconds).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define RBUF 65536

static const char *host = "127.0.0.1";
static int port, conns = 1, threads = 1;
static double rate, seconds = 10, warmup = 1;
static char request[8192];
static size_t requestLen;
static int64_t startNs, warmEndNs, endNs, gapNs; // gapNs: between two requests overall

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Reading one answer: status line and headers, then a body framed by
// Content-Length or by chunks.
enum { HEAD, BODY_LEN, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER };

struct conn {
  int fd;
  int busy;          // a request is out, its answer not complete
  int64_t due;       // when the next (or the outstanding) request is due
  int64_t interval;  // between two requests of this connection
  int state;
  int64_t left;      // body or chunk bytes still to come
  int status;
  size_t len;        // bytes held in buf
  char buf[RBUF];
};

struct worker {
  pthread_t tid;
  int first, count;  // global indexes of its connections
  struct conn *c;
  uint32_t *lat;     // microseconds
  size_t nlat, cap;
  long sent, done, errors, non2xx, reconnects;
};

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void record(struct worker *w, int64_t latNs) {
  if (w->nlat == w->cap) {
    w->cap = w->cap ? w->cap * 2 : 65536;
    w->lat = realloc(w->lat, w->cap * sizeof *w->lat);
    if (!w->lat) {
      perror("realloc");
      exit(1);
    }
  }
  int64_t us = latNs / 1000;
  w->lat[w->nlat++] = us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
}

// Finds "\r\n" in [p, end); returns its offset or -1.
static long lineEnd(const char *p, const char *end) {
  for (const char *q = p; q + 1 < end; q++)
    if (q[0] == '\r' && q[1] == '\n') return q - p;
  return -1;
}

static int headerIs(const char *line, size_t n, const char *name, const char **value) {
  size_t k = strlen(name);
  if (n <= k || strncasecmp(line, name, k) != 0 || line[k] != ':') return 0;
  const char *v = line + k + 1;
  while (v < line + n && (*v == ' ' || *v == '\t')) v++;
  *value = v;
  return 1;
}

// Consumes what buf holds. Returns 1 when an answer is complete, 0 when more
// bytes are needed, -1 on a malformed answer.
static int consume(struct conn *c) {
  char *p = c->buf, *end = c->buf + c->len;
  int complete = 0;
  while (!complete) {
    if (c->state == HEAD) {
      char *h = memmem(p, (size_t)(end - p), "\r\n\r\n", 4);
      if (!h) break;
      if (end - p < 12 || strncmp(p, "HTTP/1.", 7) != 0) return -1;
      c->status = atoi(p + 9);
      int64_t length = -1;
      int chunked = 0;
      for (char *line = p + lineEnd(p, end) + 2; line < h + 2;) {
        long n = lineEnd(line, end);
        const char *v;
        if (headerIs(line, (size_t)n, "Content-Length", &v)) length = strtoll(v, NULL, 10);
        if (headerIs(line, (size_t)n, "Transfer-Encoding", &v) && strncasecmp(v, "chunked", 7) == 0) chunked = 1;
        line += n + 2;
      }
      p = h + 4;
      if (chunked) {
        c->state = CHUNK_SIZE;
      } else if (length > 0) {
        c->state = BODY_LEN;
        c->left = length;
      } else {
        complete = 1;
      }
    } else if (c->state == BODY_LEN || c->state == CHUNK_DATA) {
      int64_t take = end - p < c->left ? end - p : c->left;
      p += take;
      c->left -= take;
      if (c->left > 0) break;
      if (c->state == BODY_LEN) complete = 1;
      else c->state = CHUNK_END;
    } else if (c->state == CHUNK_SIZE) {
      long n = lineEnd(p, end);
      if (n < 0) break;
      int64_t size = strtoll(p, NULL, 16);
      p += n + 2;
      if (size == 0) {
        c->state = TRAILER;
      } else {
        c->state = CHUNK_DATA;
        c->left = size;
      }
    } else if (c->state == CHUNK_END) {
      if (end - p < 2) break;
      p += 2;
      c->state = CHUNK_SIZE;
    } else {  // TRAILER: lines up to an empty one
      long n = lineEnd(p, end);
      if (n < 0) break;
      p += n + 2;
      if (n == 0) complete = 1;
    }
  }
  if (complete) c->state = HEAD;
  c->len = (size_t)(end - p);
  memmove(c->buf, p, c->len);
  if (!complete && c->state == HEAD && c->len == RBUF) return -1;  // headers too large
  return complete;
}

static int sendRequest(struct conn *c) {
  size_t off = 0;
  while (off < requestLen) {
    ssize_t n = send(c->fd, request + off, requestLen - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    off += (size_t)n;
  }
  c->busy = 1;
  return 0;
}

// A broken connection: the outstanding request counts as an error and the
// connection is opened again.
static void redial(struct worker *w, int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  w->errors++;
  w->reconnects++;
  c->busy = 0;
  c->state = HEAD;
  c->len = 0;
  c->due += c->interval;
  c->fd = dial();
  if (c->fd < 0) {
    fprintf(stderr, "ratecli: connect failed: %s\n", strerror(errno));
    exit(1);
  }
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
  epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
}

static void *run(void *arg) {
  struct worker *w = arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  struct epoll_event tev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &tev);
  for (int i = 0; i < w->count; i++) {
    struct conn *c = &w->c[i];
    c->fd = dial();
    if (c->fd < 0) {
      fprintf(stderr, "ratecli: connect failed: %s\n", strerror(errno));
      exit(1);
    }
    c->interval = gapNs * conns;
    c->due = startNs + gapNs * (w->first + i);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  struct epoll_event evs[256];
  for (;;) {
    int64_t now = nowNs();
    if (now >= endNs) break;
    // Send what is due; arm the timer for the earliest request still to come.
    int64_t next = endNs;
    for (int i = 0; i < w->count; i++) {
      struct conn *c = &w->c[i];
      if (c->busy) continue;
      if (c->due <= now) {
        if (sendRequest(c) != 0) {
          redial(w, ep, c);
          continue;
        }
        w->sent++;
      } else if (c->due < next) {
        next = c->due;
      }
    }
    struct itimerspec its = {0};
    its.it_value.tv_sec = next / 1000000000;
    its.it_value.tv_nsec = next % 1000000000;
    timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL);
    int n = epoll_wait(ep, evs, 256, 100);
    now = nowNs();
    for (int k = 0; k < n; k++) {
      struct conn *c = evs[k].data.ptr;
      if (!c) {
        uint64_t ticks;
        (void)!read(tfd, &ticks, sizeof ticks);
        continue;
      }
      ssize_t got = recv(c->fd, c->buf + c->len, RBUF - c->len, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || !c->busy) {
        redial(w, ep, c);
        continue;
      }
      c->len += (size_t)got;
      int r = consume(c);
      if (r < 0) {
        redial(w, ep, c);
        continue;
      }
      if (r == 1) {
        if (c->due >= warmEndNs) {
          record(w, now - c->due);
          w->done++;
          if (c->status < 200 || c->status > 299) w->non2xx++;
        }
        c->busy = 0;
        c->due += c->interval;
      }
    }
  }
  for (int i = 0; i < w->count; i++) close(w->c[i].fd);
  close(tfd);
  close(ep);
  return NULL;
}

static int cmpU32(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return x < y ? -1 : x > y;
}

static double pct(const uint32_t *v, size_t n, double p) {
  if (n == 0) return 0;
  size_t i = (size_t)(p * (double)n);
  if (i >= n) i = n - 1;
  return v[i] / 1000.0;
}

static void usage(void) {
  fprintf(stderr, "usage: ratecli -p PORT -r RATE -c CONNS -t THREADS -d SECONDS [-w WARMUP] [-H header]... PATH\n");
  exit(2);
}

int main(int argc, char **argv) {
  char headers[4096] = "";
  int opt;
  while ((opt = getopt(argc, argv, "p:r:c:t:d:w:H:")) != -1) {
    switch (opt) {
      case 'p': port = atoi(optarg); break;
      case 'r': rate = atof(optarg); break;
      case 'c': conns = atoi(optarg); break;
      case 't': threads = atoi(optarg); break;
      case 'd': seconds = atof(optarg); break;
      case 'w': warmup = atof(optarg); break;
      case 'H':
        if (strlen(headers) + strlen(optarg) + 3 >= sizeof headers) usage();
        strcat(headers, optarg);
        strcat(headers, "\r\n");
        break;
      default: usage();
    }
  }
  if (optind != argc - 1 || port <= 0 || rate <= 0 || conns <= 0 || threads <= 0 || seconds <= 0) usage();
  if (threads > conns) threads = conns;
  requestLen = (size_t)snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n", argv[optind],
                                host, port, headers);
  gapNs = (int64_t)(1e9 / rate);
  if (gapNs < 1) gapNs = 1;

  struct worker *ws = calloc((size_t)threads, sizeof *ws);
  int64_t t0 = nowNs();
  startNs = t0 + 200000000;  // time to open the connections
  warmEndNs = startNs + (int64_t)(warmup * 1e9);
  endNs = warmEndNs + (int64_t)(seconds * 1e9);
  for (int t = 0, first = 0; t < threads; t++) {
    ws[t].first = first;
    ws[t].count = conns / threads + (t < conns % threads);
    first += ws[t].count;
    ws[t].c = calloc((size_t)ws[t].count, sizeof(struct conn));
    pthread_create(&ws[t].tid, NULL, run, &ws[t]);
  }
  size_t total = 0;
  long sent = 0, done = 0, errors = 0, non2xx = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(ws[t].tid, NULL);
    total += ws[t].nlat;
    sent += ws[t].sent;
    done += ws[t].done;
    errors += ws[t].errors;
    non2xx += ws[t].non2xx;
  }
  uint32_t *all = malloc((total ? total : 1) * sizeof *all);
  for (int t = 0, k = 0; t < threads; t++) {
    memcpy(all + k, ws[t].lat, ws[t].nlat * sizeof *all);
    k += (int)ws[t].nlat;
  }
  qsort(all, total, sizeof *all, cmpU32);
  printf("target_rate=%.0f rate=%.0f done=%ld sent=%ld errors=%ld non2xx=%ld p50=%.3f p90=%.3f p99=%.3f p999=%.3f max=%.3f\n",
         rate, (double)done / seconds, done, sent, errors, non2xx, pct(all, total, 0.50), pct(all, total, 0.90),
         pct(all, total, 0.99), pct(all, total, 0.999), total ? all[total - 1] / 1000.0 : 0.0);
  for (int t = 0; t < threads; t++) {
    free(ws[t].lat);
    free(ws[t].c);
  }
  free(ws);
  free(all);
  return 0;
}
