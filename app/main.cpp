// The window program: the application object, the main window, the message
// loop. A file named on the command line is loaded as Load would load it.

#include "Unit1/TForm1.h"
#include "app/HelpText.h"
#include "platform/controls/TApplication.h"
#include "platform/controls/TStartup.h"

int main(int argc, char** argv) {
  const TStartup startup(argc, argv, {kHelpText, "bmpfx " BMPFX_VERSION});
  TApplication application(startup.ExeFileName());
  TForm1 form;
  form.show();
  if (!startup.FileName().empty()) form.OpenFile(startup.FileName());
  return application.Run();
}
