// A program of another project: it includes the component's header only and
// makes a component in design mode, which opens nothing, so linking it needs
// every layer the component stands on.
#include <cstdio>

#include "component/Gander.h"

int main() {
  TComponent form(nullptr);
  form.SetDesigning(true);
  auto* gander = new TGander(&form);  // the form owns and frees it
  std::printf("a component, %s\n", gander->Active() ? "capturing" : "idle");
  return gander->Active() ? 1 : 0;
}
