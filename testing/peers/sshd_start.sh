#!/usr/bin/env bash
# Starts an OpenSSH server on a loopback port for the SFTP tests, with its own host key, config,
# client keys and test users, all under STATE_DIR. Writes STATE_DIR/sftp.env (variables for the
# tests) and STATE_DIR/sshd.pid; stop it with sshd_stop.sh STATE_DIR.
set -euo pipefail
state="${1:?usage: sshd_start.sh STATE_DIR}"
mkdir -p "$state"
state="$(cd "$state" && pwd)"
chmod 755 "$state"

sshd_bin=/usr/sbin/sshd
[ -x "$sshd_bin" ] || { echo "sshd_start: $sshd_bin missing (install openssh-server)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "sshd_start: needs root (creates test users)" >&2; exit 1; }
mkdir -p /run/sshd

# An unprivileged user for password and permission tests, and one whose SFTP is replaced by a command
# that exits at once. Named after this state folder, so that two test runs on one machine do not reset
# each other's password; sshd_stop.sh removes them.
suffix="$(printf '%s' "$state" | sha256sum | cut -c1-8)"
password_user="qmsftp$suffix"
nosftp_user="qmnosftp$suffix"
printf '%s\n' "$password_user" "$nosftp_user" > "$state/users"
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
for user in "$password_user" "$nosftp_user"; do
  id "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir "$state/data" --shell /bin/sh "$user"
done
echo "$password_user:$password" | chpasswd
# sshd without PAM refuses accounts whose password is locked, even for key logins.
echo "$nosftp_user:$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" | chpasswd

keys="$state/keys"
mkdir -p "$keys" "$state/authorized_keys" "$state/data/root" "$state/data/user" "$state/data/locked"
ssh-keygen -q -t ed25519 -N '' -C qm-host -f "$keys/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C qm-client -f "$keys/client_ed25519"
ssh-keygen -q -t rsa -b 3072 -N '' -C qm-client-rsa -f "$keys/client_rsa"
passphrase="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
ssh-keygen -q -t ed25519 -N "$passphrase" -C qm-client-enc -f "$keys/client_encrypted"
chmod 644 "$keys"/client_*  # the tests read them; this is a throw-away directory

cat "$keys/client_ed25519.pub" "$keys/client_rsa.pub" "$keys/client_encrypted.pub" > "$state/authorized_keys/root"
cp "$keys/client_ed25519.pub" "$state/authorized_keys/$password_user"
cp "$keys/client_ed25519.pub" "$state/authorized_keys/$nosftp_user"
chown "$password_user" "$state/data/user"
chmod 755 "$state/data/locked"  # owned by root: the unprivileged user cannot write here

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$state/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $keys/host_ed25519
PidFile $state/sshd.pidfile
AuthorizedKeysFile $state/authorized_keys/%u
PermitRootLogin yes
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
# No SHA-1 signatures: an RSA client key only gets in through rsa-sha2-256/512.
PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512,rsa-sha2-256
Subsystem sftp internal-sftp
LogLevel VERBOSE
# The tests run in parallel and each operation opens its own connection.
MaxStartups 200
MaxSessions 200
Match User $nosftp_user
  ForceCommand /bin/false
CONFIG

"$sshd_bin" -D -e -f "$state/sshd_config" 2> "$state/sshd.log" &
echo $! > "$state/sshd.pid"

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$(cat "$state/sshd.pid")" 2>/dev/null || { cat "$state/sshd.log" >&2; exit 1; }
  sleep 0.05
done

ssh-keygen -l -E sha256 -f "$keys/host_ed25519.pub" | awk '{print $2}' > "$state/host_fingerprint"

cat > "$state/sftp.env" <<ENV
export QM_SFTP_HOST=127.0.0.1
export QM_SFTP_PORT=$port
export QM_SFTP_FINGERPRINT_FILE=$state/host_fingerprint
export QM_SFTP_HOST_PUBLIC_KEY=$keys/host_ed25519.pub
export QM_SFTP_DATA_DIR=$state/data
export QM_SFTP_KEY_USER=root
export QM_SFTP_ED25519_KEY=$keys/client_ed25519
export QM_SFTP_RSA_KEY=$keys/client_rsa
export QM_SFTP_ENCRYPTED_KEY=$keys/client_encrypted
export QM_SFTP_ENCRYPTED_KEY_PASSPHRASE=$passphrase
export QM_SFTP_PASSWORD_USER=$password_user
export QM_SFTP_PASSWORD=$password
export QM_SFTP_NOSFTP_USER=$nosftp_user
export QM_SFTP_SSHD_LOG=$state/sshd.log
ENV
