/* Times one launch of the shell to the moment its splash is painted: starts
 * the program given on the command line, then reads the middle of the X
 * screen every 2 ms until it shows the splash's background colour with the
 * splash line drawn on it. Prints the milliseconds, then ends the program
 * with SIGTERM (the normal exit path) and waits for it.
 *
 * With SPLASH_PROBE_TREE_AFTER_MS=N it then waits N ms more and prints, on
 * the same line, the PSS and RSS (kB) summed over the program and every
 * process below it, leaving out those whose command line holds
 * SPLASH_PROBE_EXCLUDE (the services). */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int splash_shown(Display* d) {
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    int w = 400, h = 120, x0 = sw / 2 - w / 2, y0 = sh / 2 - h / 2;
    XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, w, h, AllPlanes, ZPixmap);
    if (!img) return 0;
    int background = 0, ink = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            if (r == 0xf6 && g == 0xf5 && b == 0xf1)
                ++background;
            else if (r > 40 && r < 200 && g > 40 && g < 200 && b > 40 && b < 200)
                ++ink;
        }
    XDestroyImage(img);
    return background > w * h / 2 && ink > 20;
}

static long field_kb(const char* path, const char* key) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0) value += atol(line + n);
    fclose(f);
    return value;
}

static int parent_of(int pid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    char* end = strrchr(text, ')');
    int ppid = -1;
    if (end) sscanf(end + 2, "%*c %d", &ppid);
    return ppid;
}

static int excluded(int pid, const char* exclude) {
    if (!exclude || !*exclude) return 0;
    char path[64], cmdline[4096];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    size_t n = fread(cmdline, 1, sizeof cmdline - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; ++i)
        if (!cmdline[i]) cmdline[i] = ' ';
    cmdline[n] = 0;
    return strstr(cmdline, exclude) != NULL;
}

/* Sum over root and its descendants (a descendant of an excluded process is
 * left out with it). */
static void tree_memory(int root, const char* exclude, long* pss, long* rss) {
    int pids[4096], n = 0;
    DIR* proc = opendir("/proc");
    struct dirent* entry;
    while (proc && (entry = readdir(proc)) && n < 4096)
        if (isdigit((unsigned char)entry->d_name[0])) pids[n++] = atoi(entry->d_name);
    if (proc) closedir(proc);
    *pss = *rss = 0;
    for (int i = 0; i < n; ++i) {
        int p = pids[i], counted = 0;
        for (int hops = 0; p > 1 && hops < 64; ++hops, p = parent_of(p)) {
            if (excluded(p, exclude)) break;
            if (p == root) {
                counted = 1;
                break;
            }
        }
        if (!counted) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pids[i]);
        *pss += field_kb(path, "Pss:");
        *rss += field_kb(path, "Rss:");
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: splash_probe PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "splash_probe: no display\n");
        return 2;
    }
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    double elapsed = -1;
    while (now_ms() - start < 30000) {
        if (splash_shown(d)) {
            elapsed = now_ms() - start;
            break;
        }
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    const char* tree_after = getenv("SPLASH_PROBE_TREE_AFTER_MS");
    long pss = 0, rss = 0;
    if (elapsed >= 0 && tree_after) {
        long ms = atol(tree_after);
        struct timespec settle = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&settle, NULL);
        tree_memory(pid, getenv("SPLASH_PROBE_EXCLUDE"), &pss, &rss);
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    if (elapsed < 0) {
        fprintf(stderr, "splash_probe: no splash within 30 s\n");
        return 1;
    }
    if (tree_after)
        printf("%.1f %ld %ld\n", elapsed, pss, rss);
    else
        printf("%.1f\n", elapsed);
    return 0;
}
