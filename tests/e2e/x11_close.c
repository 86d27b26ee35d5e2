/* Asks every top-level window whose title contains a text to close, as a window
 * manager's close button does (WM_DELETE_WINDOW). Prints the number of windows asked.
 * usage: x11_close <title text> */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static int asked;

/* Windows come and go while the tree is walked (menus, tooltips): a window that is gone
 * by the time it is asked about is skipped. */
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static void visit(Display* d, Window w, const char* text, Atom protocols, Atom del) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    if (strstr(name, text)) {
      XEvent e;
      memset(&e, 0, sizeof e);
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)del;
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
      ++asked;
    }
    XFree(name);
  }
  Window root, parent, *children = NULL;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) visit(d, children[i], text, protocols, del);
    if (children) XFree(children);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  XSetErrorHandler(ignore_errors);
  visit(d, DefaultRootWindow(d), argv[1], XInternAtom(d, "WM_PROTOCOLS", False),
        XInternAtom(d, "WM_DELETE_WINDOW", False));
  XFlush(d);
  XCloseDisplay(d);
  printf("%d\n", asked);
  return asked > 0 ? 0 : 1;
}
