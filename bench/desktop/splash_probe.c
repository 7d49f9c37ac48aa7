/* Times one launch of the shell to the moment its splash is painted: starts
 * the program given on the command line, then reads the middle of the X
 * screen every 2 ms until it shows the splash's background colour with the
 * splash line drawn on it. Prints the milliseconds, then ends the program
 * with SIGTERM (the normal exit path) and waits for it. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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
            if (r == 0xf6 && g == 0xf5 && b == 0xf1) ++background;
            else if (r > 40 && r < 200 && g > 40 && g < 200 && b > 40 && b < 200) ++ink;
        }
    XDestroyImage(img);
    return background > w * h / 2 && ink > 20;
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
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    if (elapsed < 0) {
        fprintf(stderr, "splash_probe: no splash within 30 s\n");
        return 1;
    }
    printf("%.1f\n", elapsed);
    return 0;
}
