# Several devices in one VM, as a station's rack of fixtures sees them: device N is on the USB
# controller dummy_udc.N (dummy_hcd num=...), whose host side is a bus of its own, and runs the
# installed start-up scripts and its own agent in a mount namespace of its own, where
#   /dev/hidg0          is its own gadget's device node (whatever the kernel numbered it),
#   /proc/mtd           is /tmp/device.N/mtd when the test wrote one (its own KEY_CUST),
#   /etc/default        holds its gadget's settings (its controller, its gadget's name),
#   /var/log, /var/run  are /tmp/device.N/log and /tmp/device.N/run (the agent's console is
#                       /tmp/device.N/log/hid_agent.log),
# and its start-up scripts see the variables of /tmp/device.N/environment when the test wrote
# one (SIM_CHIP_UUID: its chip id). Everything else (flash, sysfs, /tmp) is the VM's.
# Sourced by the VM's init and by tests.

CONFIGFS=/sys/kernel/config

# device_gadget N: the configfs folder of device N's gadget.
device_gadget() {
    echo "$CONFIGFS/usb_gadget/rovix$1"
}

# device_boot N: boots device N; true once its agent is started on its gadget, which is then
# plugged in.
device_boot() {
    dir=/tmp/device.$1
    mkdir -p "$dir/default" "$dir/log" "$dir/run" "$dir/dev"
    printf 'USB_UDC=dummy_udc.%s\nUSB_GADGET_NAME=rovix%s\n' "$1" "$1" >"$dir/default/usb_gadget"
    # The gadget's folder is made in the namespace, but configfs is one for the whole VM: mount
    # it here first, so that the VM (and a test plugging devices) sees every gadget.
    modprobe libcomposite && modprobe usb_f_hid || return 1
    grep -q " $CONFIGFS configfs " /proc/mounts || mount -t configfs none "$CONFIGFS" || return 1
    unshare -m sh -c ". /etc/vm/devices.sh && device_start $1"
}

# device_start N (in device N's new mount namespace): its files in place, then its start-up
# scripts; the agent keeps the namespace alive.
device_start() {
    dir=/tmp/device.$1
    mount --bind "$dir/default" /etc/default && mount --bind "$dir/log" /var/log &&
        mount --bind "$dir/run" /var/run || return 1
    if [ -f "$dir/mtd" ]; then
        mount --bind "$dir/mtd" /proc/mtd || return 1
    fi
    if [ -r "$dir/environment" ]; then
        set -a
        . "$dir/environment"
        set +a
    fi
    # devtmpfs names a gadget's node /dev/hidgM, M the kernel's choice, and only while it is
    # bound: this device's /dev is a copy of the VM's, where S80usb_gadget's gadget becomes
    # hidg0 as soon as it is made.
    cp -a /dev/. "$dir/dev/" && rm -f "$dir/dev"/hidg* && mount --bind "$dir/dev" /dev || return 1
    for script in /etc/init.d/S??*; do
        "$script" start || { echo "device $1: ${script##*/} failed"; return 1; }
        if [ "${script##*/}" = S80usb_gadget ]; then
            node=$(cat "$(device_gadget "$1")/functions/hid.usb0/dev") &&
                mknod /dev/hidg0 c "${node%%:*}" "${node##*:}" || return 1
        fi
    done
}

# plug N / unplug N: device N's USB cable in or out, that is its gadget bound to its
# controller or not. The agent keeps running either way.
plug() {
    echo "dummy_udc.$1" >"$(device_gadget "$1")/UDC"
}
unplug() {
    echo "" >"$(device_gadget "$1")/UDC"
}

# device_slot N: the station's name for device N's port: its controller's bus, port 1.
device_slot() {
    for bus in /sys/devices/platform/dummy_hcd."$1"/usb*; do
        echo "${bus##*/usb}-1"
    done
}

# hidraw_count: how many hidraw devices the host side has now.
hidraw_count() {
    ls /sys/class/hidraw 2>/dev/null | wc -l
}

# device_hidraw N: the host's hidraw device for device N (/dev/hidrawK), while it is plugged in.
device_hidraw() {
    for hidraw in /sys/class/hidraw/hidraw*; do
        case $(readlink -f "$hidraw") in
        */dummy_hcd."$1"/*) echo "/dev/${hidraw##*/}" ;;
        esac
    done
}
