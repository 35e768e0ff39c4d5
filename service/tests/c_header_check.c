/* The public header is plain C: this file only has to compile, warnings being
 * errors. */
#include "korva/service.h"

bool korva_c_header_check(KorvaService *service);

bool korva_c_header_check(KorvaService *service) {
    korva_log_callback callback = 0;
    korva_register_log_callback(callback);
    korva_service_set_serial_networking(service, false);
    return service != 0 && korva_service_start(service, "{}");
}
