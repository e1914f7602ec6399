#include "alert/alert_action.h"

#include "alert/show_alert.h"

void RunAlertAction(const HostSlot* block) {
    const std::string caption = ReadHostString(block[0]);
    const std::string text = ReadHostString(block[1]);
    const std::string style = ReadHostString(block[2]);
    const std::string icon = ReadHostString(block[3]);
    const std::string timeOut = ReadHostString(block[4]);
    ShowAlert(caption, text, style, icon, timeOut);
}
