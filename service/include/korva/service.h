#ifndef KORVA_SERVICE_H
#define KORVA_SERVICE_H
/* The service library's whole interface. A host loads the library, binds
 * these names, and talks to the running service over loopback. No call
 * raises: failures are a null handle or a false result. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvaService KorvaService;

/* Severity 0 TRACE, 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR, 5 FATAL. The text is
 * valid only during the call, which may come from several threads at once. */
typedef void (*korva_log_callback)(int32_t severity, const char* message);

KorvaService* korva_service_create(void);
void korva_service_destroy(KorvaService* service);
/* `configuration` is a JSON object of settings with slash keys; copied. */
bool korva_service_start(KorvaService* service, const char* configuration);
void korva_service_stop(KorvaService* service);
const char* korva_service_get_version(void);
void korva_register_log_callback(korva_log_callback callback);
void korva_service_set_serial_networking(KorvaService* service, bool enable);

#ifdef __cplusplus
}
#endif

#endif
