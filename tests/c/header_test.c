/* The public header compiles as C99 and its operations link from C. Runs
 * against the simulated card linked in, which answers 1.05 and 2.10. */
#include <stdio.h>
#include <string.h>

#include <varo/lib.h>

int main(void) {
    VERSION_NUM v;
    FAVORITE_STRUCTURE fav;
    SI_STRUCTURE *si = 0;
    P_IP_OR_MAC_FILTERING filter = 0;
    LNB_HILOW band = LNB_LOW;
    WAIT_FLAG wait = _NO_WAIT;
    memset(&fav, 0, sizeof fav);
    (void)si;
    (void)filter;
    (void)band;
    (void)wait;

    memset(&v, 0, sizeof v);
    if (Varo_GetFirmwareVersion(&v) != 0 || v.HighVersion != 1 || v.LowVersion != 5) {
        printf("firmware version: %d.%02d\n", v.HighVersion, v.LowVersion);
        return 1;
    }
    if (Varo_GetDriverVersion(&v) != 0 || v.HighVersion != 2 || v.LowVersion != 10) {
        printf("driver version: %d.%02d\n", v.HighVersion, v.LowVersion);
        return 1;
    }
    if (IsLockEnd != 0 || CancelScanProgram != 0) return 1;
    return 0;
}
