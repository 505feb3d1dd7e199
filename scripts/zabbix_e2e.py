#!/usr/bin/env python3
"""End-to-end check of zor_clientes_postgres with the Zabbix template on a real Zabbix server
(Debian's packages: 6.0 on Debian 12, 7.0 on Debian 13), everything private and thrown away at
the end:

  - a throwaway PostgreSQL holding the Zabbix database, an ERP ("erp") and the store
    ("store"), with password (scram) roles for the ERP, the store and the store's reader
    (zor_leitor, SELECT only, given to the ODBC items as {$ZOR.STORE.USER:odbc});
  - zabbix_server with its own configuration, the program in its ExternalScripts folder and
    an ODBC DSN for the store given through ODBCSYSINI/ODBCINI, which reaches the store through
    a PgBouncer that keeps its sessions open (docs/template.md);
  - the front end served by PHP's built-in web server, driven through the JSON-RPC API:
    import the template, create a host with macros, "check now" the items.

The ERP is the sample (samples/erp_sample.sql) or, with --clients N, a generated one with N
overdue clients (scripts/bench-erp.sql); both get two overdue titles without a client, and the
clients of scripts/erp-hostile-names.sql, whose names, POPs and cities hold quotes, backslashes,
commas, brackets, spaces at the ends, emoji and texts past Zabbix's limits.

It passes when the store holds the host's rows; Zabbix has discovered one set of items per
stored client and their values equal the stored ones, and no discovery rule has an error; two
more rounds of every ODBC read log the reader in to the store at most 6 times; the
summary items show the number of clients, the titles without a client and the snapshot's age;
an unreachable ERP shows up as the error line in the launch item at the next launch, with its
trigger in problem; and a snapshot older than {$ZOR.SNAPSHOT.AGE.MAX} raises its trigger. It
prints how long the discovery and the first values took.

It also checks the totals (clients, debt, invoices, greatest and median days overdue, clients
past {$ZOR.DIAS_ATRASO.MAX}) and every POP's and city's items against zor_clientes; counts the
open per-client problems and checks the one summary problem, and that {$ZOR.CLIENTE.PROBLEMAS}
at 0 closes the per-client ones; that {$ZOR.LOCAIS.MAX} set below the number of POPs raises the
problem of places without items; measures the LLD workers' CPU for a pass of the 50 client
discovery rules over an unchanged store, with "discard unchanged" and without; and opens the
host's dashboard in headless Chromium, logged in to the front end, checking that every widget
shows data (with --screenshot FILE, the whole dashboard is kept in FILE, and the screen a NOC
and a laptop see, in kiosk mode, in FILE's name with -1920x1080 and -1366x768 before .png).

With --proxy, a Zabbix proxy (Debian's zabbix-proxy-sqlite3, unpacked beside the server, whose
package it conflicts with) runs on the same machine as its own user (zorproxy), with its own
ExternalScripts folder (the only one that holds the program) and its own DSN (zor_store_proxy, the
only one the host's macro names); the host is monitored by it, active by default or passive with
--proxy passive, and every check above holds through it. Before the dashboard, the server is
stopped for two of the template's intervals (set to 60 s on the host) while the proxy keeps
polling, and started again: every client value the proxy sends afterwards must be the stored one
(no value dropped to 0) and no problem of the host may recover. The internal items of the proxy
and of the server (configuration and history caches, busy preprocessing and ODBC workers) give the
sizing figures.

Every value is checked against the rows of zor_clientes, never against how the template
computes it. Everything it started is stopped and removed at the end, also on a failure or
Ctrl-C, and /etc/zabbix/zabbix.conf.php is put back as it was.

Needs root or sudo (packages, /etc/zabbix/zabbix.conf.php, which is restored at the end).
With --upgrade-from REF, the host is linked to the template committed at REF first, and this tree's
template is then imported over it, as docs/databases.md upgrades a store: every item of the host
must keep its id, and every check above then holds.

Usage: bash scripts/zabbix-e2e [--clients N] [--screenshot FILE] [--proxy [passive]] [--upgrade-from REF]
  ZOR_E2E_TIMEOUT=seconds bounds each wait (default 420, more with --clients).
"""

import argparse
import glob
import gzip
import html.parser
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(ROOT, 'build-zbx')
FRONTEND_CONF = '/etc/zabbix/zabbix.conf.php'
TEMPLATE_FILE = os.path.join(ROOT, 'zabbix', 'zor_clientes_postgres_template.yaml')
TEMPLATE_NAME = 'Template ZOR Clientes PostgreSQL'
PACKAGES = [
    'g++', 'cmake', 'make', 'pkg-config', 'libpq-dev', 'postgresql', 'python3',
    'zabbix-server-pgsql', 'zabbix-frontend-php',
    'php-cli', 'php-cgi', 'php-pgsql', 'php-gd', 'php-bcmath', 'php-mbstring', 'php-xml',
    'unixodbc', 'odbc-postgresql', 'pgbouncer',
    'util-linux', 'procps', 'iproute2',
    'chromium', 'fonts-dejavu-core', 'locales',
]
ERP_PASSWORD = "erp p4ss 'w$rd"
STORE_PASSWORD = 'st0re-pass w0rd'
READER_PASSWORD = 'le1tor pass'
# The titles that no client owns (inserted below): one row without client id in the store.
NO_CLIENT_ROW = (14.75, 2, 20)
CACHE_UPDATE_SECONDS = 20  # the server reads its configuration every 10 s (CacheUpdateFrequency)
IS_ROOT = os.geteuid() == 0
AS_ROOT = [] if IS_ROOT else ['sudo']


class Failure(Exception):
    """A check that did not hold; its text says what was seen and what was wanted."""


def log(text):
    print(f'zabbix-e2e: {text}', file=sys.stderr, flush=True)


def run(args, stdin=None, check=True, env=None, timeout=None, cwd=None):
    """Runs a command, returns its standard output; a failure carries its standard error."""
    text_mode = {} if isinstance(stdin, bytes) else {'encoding': 'utf-8', 'errors': 'replace'}
    done = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=timeout, cwd=cwd, **text_mode)
    if check and done.returncode != 0:
        err = done.stderr if isinstance(done.stderr, str) else done.stderr.decode(errors='replace')
        raise Failure(f'{" ".join(args[:4])}... exited with {done.returncode}: {err.strip()[-1500:]}')
    return done.stdout


def succeeds(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          **kwargs).returncode == 0


def wait_until(what, test, limit, pause, between=None):
    """Calls test() until it is true; between() before each pause; Failure(what()) after limit s."""
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() >= deadline:
            raise Failure(what() if callable(what) else what)
        if between is not None:
            between()
        time.sleep(pause)


def free_port():
    """A free port in 20000..31999 (Zabbix takes at most 32767)."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            if s.connect_ex(('127.0.0.1', port)) != 0:
                return port
    raise Failure('no free port')


def positive_number(text):
    if not re.fullmatch(r'[1-9][0-9]*', text):
        raise argparse.ArgumentTypeError(f"takes a positive whole number, got '{text}'")
    return int(text)


# ---------------------------------------------------------------- the run's state

class Run:
    """What this run started, for the checks and for the clean-up."""

    def __init__(self, clients, screenshot, proxy_mode):
        self.clients = clients
        self.proxy = proxy_mode  # with --proxy: 'active' or 'passive'
        self.screenshot = screenshot
        self.upgrade_from = None  # with --upgrade-from: the commit whose template the host has first
        default_wait = max(420, (clients or 0) // 10)
        self.wait_limit = int(os.environ.get('ZOR_E2E_TIMEOUT') or default_wait)
        self.host = f'zor-e2e-{os.getpid()}-{random.randrange(32768)}'
        self.work = None
        self.pg = None  # {'dir', 'port', 'bindir'} of the throwaway PostgreSQL
        self.server = None
        self.server_log = None
        self.php = None
        self.proxy_process = None
        self.proxy_log = None
        self.proxy_user_made = False
        self.conf_backup = None
        self.conf_written = False
        self.finished = False
        self.sessions = None  # the ODBC reads' checks and the reader's logins
        self.pgbouncer_port = None
        self.pgbouncer_pid_file = None


# ---------------------------------------------------------------- packages and build

def install_packages():
    missing = [p for p in PACKAGES if not succeeds(['dpkg', '-s', p])]
    if missing:
        log(f'installing {" ".join(missing)}')
        # The server package's service start fails without an init system; nothing here uses it.
        env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
        subprocess.run(AS_ROOT + ['apt-get', 'update', '-q'], env=env, check=True)
        subprocess.run(AS_ROOT + ['apt-get', 'install', '-y', '-q', '--no-install-recommends']
                       + missing, env=env, check=True)
    # The front end speaks en_US: without that locale every page and widget carries a warning.
    locales = run(['locale', '-a'], check=False)
    if not re.search(r'^en_US\.utf-?8$', locales, re.M | re.I):
        log('generating the en_US.UTF-8 locale for the front end')
        run(AS_ROOT + ['sed', '-i', r's/^# *\(en_US.UTF-8 UTF-8\)/\1/', '/etc/locale.gen'])
        with open('/etc/locale.gen', encoding='utf-8') as f:
            enabled = re.search(r'^en_US.UTF-8 UTF-8', f.read(), re.M)
        if not enabled:
            run(AS_ROOT + ['sh', '-c', "echo 'en_US.UTF-8 UTF-8' >> /etc/locale.gen"])
        run(AS_ROOT + ['locale-gen'])


def build_program():
    log(f'building the program (Release) in {BUILD_DIR}')
    run(['cmake', '-S', ROOT, '-B', BUILD_DIR, '-DCMAKE_BUILD_TYPE=Release', '-DZOR_BUILD_TESTS=OFF'])
    run(['cmake', '--build', BUILD_DIR, '-j2', '--target', 'zor_clientes_postgres'])
    program = os.path.join(BUILD_DIR, 'zor_clientes_postgres')
    if not os.access(program, os.X_OK):
        raise Failure(f'no program at {program}')
    return program


# ---------------------------------------------------------------- PostgreSQL

PG_HELPERS = os.path.join(ROOT, 'scripts', 'pg-throwaway.sh')


def pg_start(r):
    # scripts/pg-throwaway.sh starts it (pg_ctl leaves it running in the background).
    out = run(['bash', '-c', 'source "$1" && pg_start_throwaway >&2 && '
               'printf "%s\\n" "$PGTMP_DIR" "$PGTMP_PORT" "$PGTMP_BINDIR"', 'sh', PG_HELPERS])
    folder, port, bindir = out.split('\n')[:3]
    r.pg = {'dir': folder, 'port': int(port), 'bindir': bindir}
    log(f'throwaway PostgreSQL on 127.0.0.1:{port}')


def pg_stop(r):
    if r.pg:
        subprocess.run(['bash', '-c', 'source "$1" && PGTMP_DIR=$2 PGTMP_BINDIR=$3 pg_stop_throwaway',
                        'sh', PG_HELPERS, r.pg['dir'], r.pg['bindir']], check=False)
        r.pg = None


def psql(r, db, sql=None, path=None, variables=None, stdin=None):
    """psql as postgres on the throwaway server; stops at the first error; prints nothing."""
    args = ['psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', str(r.pg['port']),
            '-U', 'postgres', '-d', db, '-At']
    for name, value in (variables or {}).items():
        args += ['-v', f'{name}={value}']
    if sql is not None:
        args += ['-c', sql]
    if path is not None:
        args += ['-f', path]
    return run(args, stdin=stdin)


def store_rows(r, sql):
    """The rows of a query on the store, as dicts (numbers as numbers, texts whole)."""
    out = psql(r, 'store', f'SELECT coalesce(json_agg(q), \'[]\') FROM ({sql}) AS q')
    return json.loads(out)


def make_databases(r):
    psql(r, 'postgres', variables={'erp_pw': ERP_PASSWORD, 'store_pw': STORE_PASSWORD,
                                   'reader_pw': READER_PASSWORD}, stdin="""
CREATE ROLE zor_erp LOGIN PASSWORD :'erp_pw';
CREATE ROLE zor_store LOGIN PASSWORD :'store_pw';
CREATE ROLE zor_leitor LOGIN PASSWORD :'reader_pw';
CREATE DATABASE zabbix ENCODING 'UTF8' TEMPLATE template0;
CREATE DATABASE erp;
CREATE DATABASE store OWNER zor_store;
""")
    psql(r, 'erp', path=os.path.join(ROOT, 'samples', 'erp_schema.sql'))
    if r.clients is None:
        psql(r, 'erp', path=os.path.join(ROOT, 'samples', 'erp_sample.sql'))
    else:
        log(f'generating an ERP with {r.clients} overdue clients')
        psql(r, 'erp', path=os.path.join(ROOT, 'scripts', 'bench-erp.sql'),
             variables={'clients': r.clients * 5 // 4, 'overdue': r.clients})
    # Titles that no client owns: the job keeps them as one row without client id.
    psql(r, 'erp', """INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento)
        VALUES (NULL, 10.50, 1, CURRENT_DATE - 20, NULL), (NULL, 4.25, 1, CURRENT_DATE - 5, NULL),
               (NULL, 99.00, 2, CURRENT_DATE - 30, NULL)""")
    psql(r, 'erp', path=os.path.join(ROOT, 'scripts', 'erp-hostile-names.sql'))
    psql(r, 'erp', 'GRANT SELECT ON ALL TABLES IN SCHEMA public TO zor_erp')
    psql(r, 'store', 'ALTER SCHEMA public OWNER TO zor_store')
    # The store's reader, as the operators' guide makes it: the template's ODBC reads need no
    # more than SELECT (they read as it where the template takes {$ZOR.STORE.USER:odbc}).
    psql(r, 'store', stdin="""
GRANT CONNECT ON DATABASE store TO zor_leitor;
GRANT USAGE ON SCHEMA public TO zor_leitor;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO zor_leitor;
ALTER DEFAULT PRIVILEGES FOR ROLE zor_store IN SCHEMA public GRANT SELECT ON TABLES TO zor_leitor;
""")
    # The job roles log in with passwords (scram), so the secret macros are really used.
    hba = os.path.join(r.pg['dir'], 'data', 'pg_hba.conf')
    rest = run(AS_ROOT + ['cat', hba])
    run(AS_ROOT + ['tee', hba],
        stdin='host all zor_erp,zor_store,zor_leitor 127.0.0.1/32 scram-sha-256\n' + rest)
    # Each login in the server's log: the sessions of the template's reads are counted from it.
    psql(r, 'postgres', 'ALTER SYSTEM SET log_connections = on')
    psql(r, 'postgres', 'SELECT pg_reload_conf()')
    time.sleep(1)
    wrong = dict(os.environ, PGPASSWORD='wrong')
    if succeeds(['psql', '-X', '-w', '-h', '127.0.0.1', '-p', str(r.pg['port']), '-U', 'zor_erp',
                 '-d', 'erp', '-c', 'SELECT 1'], env=wrong):
        raise Failure('the ERP role logs in with a wrong password: pg_hba.conf was not applied')

    schema_dir = next((os.path.dirname(f) for f in run(['dpkg', '-L', 'zabbix-server-pgsql']).split('\n')
                       if f.endswith('/schema.sql.gz')), None)
    if schema_dir is None:
        raise Failure('no schema.sql.gz in zabbix-server-pgsql')
    log(f'loading the Zabbix database from {schema_dir}')
    for part in ('schema', 'images', 'data'):
        with open(os.path.join(schema_dir, f'{part}.sql.gz'), 'rb') as f:
            sql = subprocess.run(['zcat'], stdin=f, stdout=subprocess.PIPE, check=True).stdout
        psql(r, 'zabbix', stdin=sql)


# ---------------------------------------------------------------- Zabbix server and front end

def server_size_settings(clients):
    """The server settings that docs/operators.md gives for the number of clients."""
    if clients <= 5000:
        return 'CacheSize=64M\nValueCacheSize=32M\nHistoryCacheSize=32M\nHistoryIndexCacheSize=8M\n'
    if clients <= 25000:
        return ('CacheSize=256M\nValueCacheSize=128M\nHistoryCacheSize=64M\nHistoryIndexCacheSize=16M\n'
                'TrendCacheSize=16M\n')
    return ('CacheSize=1G\nValueCacheSize=512M\nHistoryCacheSize=256M\nHistoryIndexCacheSize=64M\n'
            'TrendCacheSize=64M\n')


def daemon_settings(folder, daemon, scripts):
    """The lines that the server's and the proxy's configurations share: their log, pid file and
    sockets in folder, the external scripts, and the few processes this check needs of them."""
    return f"""LogType=file
LogFile={folder}/{daemon}.log
LogFileSize=0
PidFile={folder}/{daemon}.pid
SocketDir={folder}
ExternalScripts={scripts}
Timeout=30
HousekeepingFrequency=0
StartPollers=2
StartPollersUnreachable=1
StartTrappers=1
StartPingers=0
StartDiscoverers=0
StartHTTPPollers=0
"""


def write_file(path, text, mode=0o644):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)
    os.chmod(path, mode)


def write_dsn(r, folder, name):
    """An ODBC folder for ODBCSYSINI/ODBCINI: the system's drivers and the shipped DSN example
    under the given name, pointed at the throwaway store through its PgBouncer. Returns the
    environment that uses it."""
    os.makedirs(folder, mode=0o755)
    os.chmod(folder, 0o755)
    shutil.copy('/etc/odbcinst.ini', os.path.join(folder, 'odbcinst.ini'))
    os.chmod(os.path.join(folder, 'odbcinst.ini'), 0o644)
    with open(os.path.join(ROOT, 'zabbix', 'odbc.ini.example'), encoding='utf-8') as f:
        example = f.read()
    dsn = re.sub(r'^\[zor_store\]$', f'[{name}]', example, flags=re.M)
    dsn = re.sub(r'^Port .*', f'Port        = {r.pgbouncer_port}', dsn, flags=re.M)
    dsn = re.sub(r'^Database .*', 'Database    = store', dsn, flags=re.M)
    if not re.search(rf'^\[{name}\]', dsn, re.M):
        raise Failure('unexpected zabbix/odbc.ini.example')
    write_file(os.path.join(folder, 'odbc.ini'), dsn)
    return {'ODBCSYSINI': folder, 'ODBCINI': os.path.join(folder, 'odbc.ini')}


def start_pgbouncer(r):
    """The PgBouncer of docs/template.md in front of the store, for the template's reads: a session
    pool that keeps the store's sessions open, with the reader's SCRAM secret."""
    folder = os.path.join(r.work, 'pgbouncer')
    os.makedirs(folder, mode=0o755)
    secret = psql(r, 'store', "SELECT format('\"%s\" \"%s\"', rolname, rolpassword) FROM pg_authid "
                              "WHERE rolname = 'zor_leitor'").strip()
    if not secret.startswith('"zor_leitor" "SCRAM-SHA-256$'):
        raise Failure(f'no SCRAM secret of zor_leitor in the store: {secret[:40]}')
    write_file(os.path.join(folder, 'userlist.txt'), secret + '\n', 0o600)
    r.pgbouncer_port = free_port()
    ini = os.path.join(folder, 'pgbouncer.ini')
    write_file(ini, f"""[databases]
store = host=127.0.0.1 port={r.pg['port']} dbname=store

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {r.pgbouncer_port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {folder}/userlist.txt
pool_mode = session
server_reset_query = DISCARD ALL
server_idle_timeout = 600
logfile = {folder}/pgbouncer.log
pidfile = {folder}/pgbouncer.pid
""")
    as_server = []
    if IS_ROOT:
        for f in ('', 'userlist.txt', 'pgbouncer.ini'):
            shutil.chown(os.path.join(folder, f), 'postgres', 'postgres')
        as_server = ['runuser', '-u', 'postgres', '--']
    run(as_server + ['/usr/sbin/pgbouncer', '-d', ini])
    r.pgbouncer_pid_file = os.path.join(folder, 'pgbouncer.pid')
    log(f'PgBouncer for the store on 127.0.0.1:{r.pgbouncer_port}')


def stop_pgbouncer(r):
    if r.pgbouncer_pid_file and os.path.exists(r.pgbouncer_pid_file):
        with open(r.pgbouncer_pid_file, encoding='utf-8') as f:
            pid = f.read().strip()
        run(AS_ROOT + ['kill', pid], check=False)
        r.pgbouncer_pid_file = None


def env_args(env):
    return ['env'] + [f'{k}={v}' for k, v in env.items()]


def check_dsn(name, user, env, whose):
    """The DSN connects as the reader, run as the daemon's user."""
    as_user = ['runuser', '-u', user, '--'] if IS_ROOT else []
    isql = subprocess.run(as_user + env_args(env) + ['isql', '-b', name, 'zor_leitor', READER_PASSWORD],
                          input='SELECT 1\n', text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if isql.returncode != 0:
        raise Failure(f'the ODBC DSN {name} does not connect as the {whose}\'s user: {isql.stderr}')
    log(f"ODBC DSN {name} connects as the {whose}'s user")


def install_program(program, folder):
    os.makedirs(folder, mode=0o755)
    os.chmod(folder, 0o755)
    shutil.copy(program, os.path.join(folder, 'zor_clientes_postgres'))
    os.chmod(os.path.join(folder, 'zor_clientes_postgres'), 0o755)


def start_server(r, program):
    r.work = tempfile.mkdtemp(prefix='zor-zbx-e2e.', dir='/tmp')
    os.chmod(r.work, 0o755)
    run_dir = os.path.join(r.work, 'run')
    os.makedirs(run_dir)
    # Behind a proxy the program and its DSN are the proxy's only: a check the server ran would fail.
    scripts = os.path.join(r.work, 'externalscripts')
    if r.proxy:
        os.makedirs(scripts, mode=0o755)
    else:
        install_program(program, scripts)
    user_line = ''
    if IS_ROOT:
        shutil.chown(run_dir, 'zabbix', 'zabbix')
        user_line = 'User=zabbix\n'
    start_pgbouncer(r)
    r.odbc_env = write_dsn(r, os.path.join(r.work, 'odbc'), 'zor_store_e2e')

    r.zbx_port = free_port()
    r.web_port = free_port()
    version = run(['/usr/sbin/zabbix_server', '-V'])
    m = re.search(r'\(Zabbix\) (\d+\.\d+)', version)
    r.major = m.group(1) if m else '?'
    if r.major not in ('6.0', '7.0'):
        raise Failure(f"expected Zabbix 6.0 or 7.0, zabbix_server -V says '{r.major}'")
    version_settings = 'StartODBCPollers=2\n' if r.major == '7.0' else ''
    # A passive proxy is asked for its data every second and sent the configuration every 10 s.
    proxy_settings = 'ProxyConfigFrequency=10\nProxyDataFrequency=1\n' if r.proxy else ''
    conf = os.path.join(r.work, 'zabbix_server.conf')
    write_file(conf, f"""ListenIP=127.0.0.1
ListenPort={r.zbx_port}
DBHost=127.0.0.1
DBPort={r.pg['port']}
DBName=zabbix
DBUser=postgres
{daemon_settings(run_dir, 'zabbix_server', scripts)}CacheUpdateFrequency=10
StartTimers=1
StartEscalators=1
StartAlerters=1
StartDBSyncers=2
StartHistoryPollers=1
StartReportWriters=0
{server_size_settings(r.clients or 0)}StartLLDProcessors=2
{version_settings}{proxy_settings}{user_line}""")
    check_dsn('zor_store_e2e', 'zabbix', r.odbc_env, 'server')
    r.server_log = os.path.join(run_dir, 'zabbix_server.log')
    r.server_command = AS_ROOT + env_args(r.odbc_env) + ['/usr/sbin/zabbix_server', '-f', '-c', conf]
    launch_server(r)


def launch_server(r):
    log(f'starting zabbix_server (ListenPort {r.zbx_port})')
    with open(os.path.join(r.work, 'zabbix_server.out'), 'a', encoding='utf-8') as out:
        r.server = subprocess.Popen(r.server_command, stdout=out, stderr=subprocess.STDOUT)


def server_starts(r):
    """How many times the server's log says it started."""
    return run(AS_ROOT + ['cat', r.server_log], check=False).count('server #0 started')


# ---------------------------------------------------------------- the proxy

PROXY_USER = 'zorproxy'
PROXY_NAME = 'zor-e2e-proxy'


def proxy_size_settings(clients):
    """The proxy's caches: the server's settings for the number of clients, less those it has not."""
    return ''.join(line + '\n' for line in server_size_settings(clients).split('\n')
                   if line.startswith(('CacheSize=', 'HistoryCacheSize=', 'HistoryIndexCacheSize=')))


def unpack_proxy(r):
    """Debian's proxy packages conflict with its server packages: the proxy's package is unpacked
    into the work folder, its dependencies installed. Returns the zabbix_proxy program and the
    proxy database's schema."""
    folder = os.path.join(r.work, 'proxy-package')
    os.makedirs(folder)
    if not succeeds(['apt-get', 'download', 'zabbix-proxy-sqlite3'], cwd=folder):
        run(AS_ROOT + ['apt-get', 'update', '-q'])
        run(['apt-get', 'download', 'zabbix-proxy-sqlite3'], cwd=folder)
    deb = glob.glob(os.path.join(folder, '*.deb'))[0]
    depends = run(['dpkg-deb', '-f', deb, 'Depends'])
    names = [d.split('|')[0].split('(')[0].strip() for d in depends.split(',')]
    missing = [n for n in names if n and not succeeds(['dpkg', '-s', n])]
    if missing:
        log(f'installing the proxy\'s dependencies: {" ".join(missing)}')
        env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
        run(AS_ROOT + ['apt-get', 'install', '-y', '-q', '--no-install-recommends'] + missing, env=env)
    run(['dpkg-deb', '-x', deb, folder])
    schema = glob.glob(os.path.join(folder, 'usr', 'share', '**', 'schema.sql*'), recursive=True)
    if not schema:
        raise Failure('no schema.sql in zabbix-proxy-sqlite3')
    return os.path.join(folder, 'usr', 'sbin', 'zabbix_proxy'), schema[0]


def start_proxy(r, program):
    binary, schema = unpack_proxy(r)
    if IS_ROOT and not succeeds(['id', PROXY_USER]):
        run(['useradd', '--system', '--no-create-home', '--home-dir', '/nonexistent',
             '--shell', '/usr/sbin/nologin', PROXY_USER])
        r.proxy_user_made = True
    proxy_dir = os.path.join(r.work, 'proxy')
    os.makedirs(proxy_dir)
    scripts = os.path.join(r.work, 'proxy-externalscripts')
    install_program(program, scripts)
    r.proxy_odbc_env = write_dsn(r, os.path.join(r.work, 'proxy-odbc'), 'zor_store_proxy')
    database = os.path.join(proxy_dir, 'zabbix_proxy.db')
    opener = gzip.open if schema.endswith('.gz') else open
    with opener(schema, 'rt', encoding='utf-8') as f:
        sql = f.read()
    with sqlite3.connect(database) as db:
        db.executescript(sql)
    user_line = ''
    if IS_ROOT:
        for path in (proxy_dir, database):
            shutil.chown(path, PROXY_USER, PROXY_USER)
        user_line = f'User={PROXY_USER}\n'
    r.proxy_port = free_port()
    if r.proxy == 'active':
        mode = f'ProxyMode=0\nServer=127.0.0.1:{r.zbx_port}\n'
    else:
        mode = 'ProxyMode=1\nServer=127.0.0.1\n'
    # The configuration every 10 s (the server's CacheUpdateFrequency), the values every second.
    config = 'ConfigFrequency=10\n' if r.major == '6.0' else 'ProxyConfigFrequency=10\n'
    conf = os.path.join(r.work, 'zabbix_proxy.conf')
    write_file(conf, f"""{mode}Hostname={PROXY_NAME}
ListenIP=127.0.0.1
ListenPort={r.proxy_port}
DBName={database}
{daemon_settings(proxy_dir, 'zabbix_proxy', scripts)}{config}DataSenderFrequency=1
StartODBCPollers=2
{proxy_size_settings(r.clients or 0)}{user_line}""")
    check_dsn('zor_store_proxy', PROXY_USER, r.proxy_odbc_env, 'proxy')
    r.proxy_log = os.path.join(proxy_dir, 'zabbix_proxy.log')
    log(f'starting zabbix_proxy ({r.proxy}, ListenPort {r.proxy_port}) as {PROXY_USER}')
    with open(os.path.join(r.work, 'zabbix_proxy.out'), 'a', encoding='utf-8') as out:
        r.proxy_process = subprocess.Popen(AS_ROOT + env_args(r.proxy_odbc_env) + [binary, '-f', '-c', conf],
                                           stdout=out, stderr=subprocess.STDOUT)


def create_proxy(r, api):
    """The proxy in the server's configuration; the host is created monitored by it."""
    if r.major == '6.0':
        params = {'host': PROXY_NAME, 'status': 5}
        if r.proxy == 'passive':
            params = {'host': PROXY_NAME, 'status': 6,
                      'interface': {'ip': '127.0.0.1', 'dns': '', 'useip': 1, 'port': str(r.proxy_port)}}
        r.proxy_id = api('proxy.create', params)['proxyids'][0]
        r.monitored_by = {'proxy_hostid': r.proxy_id}
    else:
        params = {'name': PROXY_NAME, 'operating_mode': 0}
        if r.proxy == 'passive':
            params = {'name': PROXY_NAME, 'operating_mode': 1, 'address': '127.0.0.1', 'port': str(r.proxy_port)}
        r.proxy_id = api('proxy.create', params)['proxyids'][0]
        r.monitored_by = {'monitored_by': 1, 'proxyid': r.proxy_id}
    log(f'proxy {PROXY_NAME} ({r.proxy_id}, {r.proxy}) in the server\'s configuration')

    def seen():
        check_server(r)
        found = api('proxy.get', {'proxyids': [r.proxy_id], 'output': ['lastaccess']})
        return found and found[0].get('lastaccess', '0') not in ('0', '')
    wait_until(f'the server has not heard from the {r.proxy} proxy', seen, r.wait_limit, 2)
    log(f'the server hears from the {r.proxy} proxy')


def server_pid(r):
    """The server's main process (the parent of its workers), not sudo's."""
    try:
        with open(os.path.join(r.work, 'run', 'zabbix_server.pid'), encoding='ascii') as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return r.server.pid


def check_server(r):
    if r.server.poll() is not None:
        raise Failure('zabbix_server ended')
    if r.proxy_process is not None and r.proxy_process.poll() is not None:
        raise Failure('zabbix_proxy ended')


def start_frontend(r):
    if succeeds(AS_ROOT + ['test', '-e', FRONTEND_CONF]):
        r.conf_backup = f'{FRONTEND_CONF}.zor-e2e-backup.{os.getpid()}'
        run(AS_ROOT + ['cp', '-p', FRONTEND_CONF, r.conf_backup])
    r.conf_written = True
    run(AS_ROOT + ['mkdir', '-p', os.path.dirname(FRONTEND_CONF)])
    run(AS_ROOT + ['tee', FRONTEND_CONF], stdin=f"""<?php
$DB['TYPE']     = 'POSTGRESQL';
$DB['SERVER']   = '127.0.0.1';
$DB['PORT']     = '{r.pg['port']}';
$DB['DATABASE'] = 'zabbix';
$DB['USER']     = 'postgres';
$DB['PASSWORD'] = '';
$DB['SCHEMA']   = '';
$DB['ENCRYPTION'] = false;
$DB['KEY_FILE'] = '';
$DB['CERT_FILE'] = '';
$DB['CA_FILE'] = '';
$DB['VERIFY_HOST'] = false;
$DB['CIPHER_LIST'] = '';
$DB['VAULT_URL'] = '';
$DB['VAULT_DB_PATH'] = '';
$DB['VAULT_TOKEN'] = '';
$DB['DOUBLE_IEEE754'] = true;
$ZBX_SERVER      = '127.0.0.1';
$ZBX_SERVER_PORT = '{r.zbx_port}';
$ZBX_SERVER_NAME = 'zor-e2e';
$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
""")
    run(AS_ROOT + ['chmod', '644', FRONTEND_CONF])

    log(f'serving the front end on 127.0.0.1:{r.web_port}')
    frontend_root = next((os.path.dirname(f) for f in run(['dpkg', '-L', 'zabbix-frontend-php']).split('\n')
                          if f.endswith('/api_jsonrpc.php')), None)
    if frontend_root is None:
        raise Failure('no api_jsonrpc.php in zabbix-frontend-php')
    r.php_log = open(os.path.join(r.work, 'php.log'), 'w', encoding='utf-8')
    r.php = subprocess.Popen(['php', '-d', 'memory_limit=4G', '-d', 'max_execution_time=0',
                              '-S', f'127.0.0.1:{r.web_port}', '-t', frontend_root],
                             stdout=r.php_log, stderr=subprocess.STDOUT)


# ---------------------------------------------------------------- the JSON-RPC API

class Api:
    """The front end's JSON-RPC API: 7.0 takes the session as a bearer token, 6.0 in "auth"."""

    def __init__(self, url):
        self.url = url
        self.auth = None
        self.auth_in_header = False
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # 127.0.0.1 only

    def __call__(self, method, params):
        request = {'jsonrpc': '2.0', 'method': method, 'params': params, 'id': 1}
        headers = {'Content-Type': 'application/json-rpc'}
        if self.auth and self.auth_in_header:
            headers['Authorization'] = f'Bearer {self.auth}'
        elif self.auth:
            request['auth'] = self.auth
        body = json.dumps(request).encode('utf-8')
        try:
            with self.opener.open(urllib.request.Request(self.url, body, headers), timeout=900) as answer:
                text = answer.read().decode('utf-8', errors='replace')
        except (urllib.error.URLError, OSError) as e:
            raise Failure(f'API {method}: no answer ({e})') from e
        try:
            response = json.loads(text)
        except ValueError as e:
            raise Failure(f'API {method}: not JSON: {text[:500]}') from e
        if 'result' not in response:
            raise Failure(f'API {method} failed: {json.dumps(response.get("error", response))[:1500]}')
        return response['result']


def connect_api(r):
    api = Api(f'http://127.0.0.1:{r.web_port}/api_jsonrpc.php')
    version = None
    deadline = time.monotonic() + 60
    while version is None:
        try:
            version = api('apiinfo.version', [])
        except Failure:
            if time.monotonic() >= deadline:
                raise Failure('the front end API does not answer') from None
            if r.php.poll() is not None:
                raise Failure('the PHP web server ended') from None
            time.sleep(1)
    log(f'Zabbix API {version}')
    if version.startswith('6.0.'):
        r.group_rules = {'groups': {'createMissing': True}}
    elif version.startswith('7.0.'):
        r.group_rules = {'template_groups': {'createMissing': True}, 'host_groups': {'createMissing': True}}
        api.auth_in_header = True
    else:
        raise Failure(f'expected Zabbix 6.0 or 7.0, got {version}')
    r.version = version
    api.auth = api('user.login', {'username': 'Admin', 'password': 'zabbix'})
    if not api.auth:
        raise Failure('no API session')

    def started():
        check_server(r)
        return server_starts(r) > 0
    wait_until('zabbix_server did not start', started, 60, 1)
    log('zabbix_server is running')
    return api


# ---------------------------------------------------------------- template and host

def import_template(r, api, ref=None):
    """Imports the template of this tree, or with ref the one committed at ref."""
    started = time.monotonic()
    if ref:
        log(f'importing the template of {ref}')
        found = subprocess.run(['git', '-C', ROOT, 'show', f'{ref}:zabbix/zor_clientes_postgres_template.yaml'],
                               capture_output=True, text=True, check=False)
        if found.returncode != 0:
            raise Failure(f'no template at {ref}: {found.stderr.strip()}')
        source = found.stdout
    else:
        log(f'importing {TEMPLATE_FILE}')
        if not succeeds(['python3', os.path.join(ROOT, 'zabbix', 'make-template.py'), '--check']):
            raise Failure('zabbix/zor_clientes_postgres_template.yaml is not what zabbix/make-template.py writes')
        with open(TEMPLATE_FILE, encoding='utf-8') as f:
            source = f.read()
    every = {'createMissing': True, 'updateExisting': True, 'deleteMissing': True}
    rules = dict(r.group_rules,
                 templates={'createMissing': True, 'updateExisting': True},
                 items=every, triggers=every, discoveryRules=every, graphs=every, templateDashboards=every,
                 valueMaps={'createMissing': True, 'updateExisting': True})
    if api('configuration.import', {'format': 'yaml', 'source': source, 'rules': rules}) is not True:
        raise Failure('template import failed')
    log(f'template imported in {time.monotonic() - started:.0f}s')
    found = api('template.get', {'output': ['templateid'], 'filter': {'host': [TEMPLATE_NAME]}})
    if not found:
        raise Failure(f"template '{TEMPLATE_NAME}' not found after import")
    r.template_id = found[0]['templateid']


def upgrade_template(r, api):
    """With --upgrade-from: the host, linked to the earlier template, takes this tree's template as
    the operators' guide imports it; every item of the host keeps its id (and so its history), the
    ones whose key changed included."""
    before = {i['itemid']: i['key_'] for i in api('item.get', {'hostids': [r.host_id], 'output': ['itemid', 'key_']})}
    import_template(r, api)
    after = {i['itemid']: i['key_'] for i in api('item.get', {'hostids': [r.host_id], 'output': ['itemid', 'key_']})}
    lost = sorted(before[i] for i in before if i not in after)
    if lost:
        raise Failure(f'the new template replaced {len(lost)} items of the host instead of updating them: {lost[:5]}')
    rekeyed = sum(1 for i in before if before[i] != after[i])
    log(f'upgraded from {r.upgrade_from}: all {len(before)} items of the host kept their ids, '
        f'{rekeyed} of them with a new key; {len(after) - len(before)} new')


def create_host(r, api):
    # The database's own "Zabbix server" host only polls an agent that is not there: switch it off.
    own = api('host.get', {'output': ['hostid'], 'filter': {'host': ['Zabbix server']}})
    if own:
        api('host.update', {'hostid': own[0]['hostid'], 'status': 1})
    group_id = api('hostgroup.create', {'name': 'ZOR e2e'})['groupids'][0]
    port = str(r.pg['port'])
    macros = [
        ('{$ZOR.ERP.HOST}', '127.0.0.1', 0), ('{$ZOR.ERP.PORT}', port, 0), ('{$ZOR.ERP.DB}', 'erp', 0),
        ('{$ZOR.ERP.USER}', 'zor_erp', 0), ('{$ZOR.ERP.PASSWORD}', ERP_PASSWORD, 1),
        ('{$ZOR.STORE.HOST}', '127.0.0.1', 0), ('{$ZOR.STORE.PORT}', port, 0), ('{$ZOR.STORE.DB}', 'store', 0),
        ('{$ZOR.STORE.USER}', 'zor_store', 0), ('{$ZOR.STORE.PASSWORD}', STORE_PASSWORD, 1),
        ('{$ZOR.STORE.USER:odbc}', 'zor_leitor', 0), ('{$ZOR.STORE.PASSWORD:odbc}', READER_PASSWORD, 1),
        ('{$ZOR.STORE.DSN}', 'zor_store_proxy' if r.proxy else 'zor_store_e2e', 0),
        ('{$ZOR.SNAPSHOT.AGE.MAX}', '1h', 0),
    ]
    # The intervals stay the template's (hours for the discovery): this program runs every read
    # with "check now", so that the times it prints are those of Zabbix's work, not of a schedule.
    r.host_id = api('host.create', {
        'host': r.host,
        'groups': [{'groupid': group_id}],
        'templates': [{'templateid': r.template_id}],
        'interfaces': [{'type': 1, 'main': 1, 'useip': 1, 'ip': '127.0.0.1', 'dns': '', 'port': '10050'}],
        'macros': [{'macro': m, 'value': v, 'type': t} for m, v, t in macros],
        **(r.monitored_by if r.proxy else {}),
    })['hostids'][0]
    log(f'host {r.host} ({r.host_id}) linked to the template'
        + (f', monitored by the {r.proxy} proxy' if r.proxy else ''))

    # The cache use and the busy share of the preprocessing and ODBC workers of whoever monitors
    # the host (the server, or the proxy), for the sizing in docs/operators.md and docs/proxy.md;
    # behind a proxy, the server's own on a host of their own.
    own = ['zabbix[rcache,buffer,pused]', 'zabbix[wcache,history,pused]', 'zabbix[wcache,index,pused]',
           'zabbix[process,preprocessing worker,avg,busy]', 'zabbix[process,odbc poller,avg,busy]']
    internal_items(api, r.host_id, own if r.proxy else own[:1] + ['zabbix[vcache,buffer,pused]'] + own[1:])
    if r.proxy:
        r.server_host_id = api('host.create', {'host': f'{r.host}-server', 'groups': [{'groupid': group_id}]})['hostids'][0]
        internal_items(api, r.server_host_id, own[:1] + ['zabbix[vcache,buffer,pused]'] + own[1:])

    if r.upgrade_from:
        upgrade_template(r, api)
    with open(os.path.join(ROOT, 'zabbix', 'make-template.py'), encoding='utf-8') as f:
        m = re.search(r'^SHARES = ([0-9]+)$', f.read(), re.M)
    if not m:
        raise Failure('no SHARES in zabbix/make-template.py')
    r.shares = int(m.group(1))

    items = api('item.get', {'hostids': [r.host_id], 'output': ['itemid', 'key_', 'type']})

    def item_id(prefix):
        return next((i['itemid'] for i in items if i['key_'].startswith(prefix)), None)
    r.launch_item = item_id('zor_clientes_postgres[')
    r.summary_item = item_id('db.odbc.get[zor_resumo,')
    r.locais_item = item_id('db.odbc.get[zor_locais,')
    # the values item of each share, in share order
    r.values_items = [i['itemid'] for i in sorted(items, key=lambda i: i['key_'])
                      if i['key_'].startswith('db.odbc.select[zor_valores_')]
    rules = api('discoveryrule.get', {'hostids': [r.host_id], 'output': ['itemid', 'key_']})
    r.discovery_rules = [d['itemid'] for d in rules if d['key_'].startswith('db.odbc.get[zor_descoberta_')]
    if (not r.launch_item or not r.summary_item or len(r.values_items) != r.shares
            or len(r.discovery_rules) != r.shares):
        raise Failure(f'the host lacks the template\'s items: {json.dumps(items)[:1500]} {json.dumps(rules)[:500]}')
    if not r.locais_item:
        raise Failure('the host has no POP and city item')


def internal_items(api, host_id, keys):
    for key in keys:
        api('item.create', {'hostid': host_id, 'name': key, 'key_': key, 'type': 5, 'value_type': 0,
                            'delay': '20s'})


def internal_values(api, host_id):
    """'rcache 12.9%, ...' of the internal items of a host."""
    got = api('item.get', {'hostids': [host_id], 'output': ['key_', 'lastvalue'],
                           'search': {'key_': 'zabbix['}, 'startSearch': True})
    names = []
    for item in sorted(got, key=lambda i: i['key_']):
        parts = item['key_'][len('zabbix['):-1].split(',')
        name = f'{parts[1]} busy' if parts[0] == 'process' else ','.join(p for p in parts if p != 'pused')
        names.append(f'{name} {round(float(item["lastvalue"] or 0), 1)}%')
    return ', '.join(names)


def check_now(api, item_ids):
    """Ignored by the server while a request is pending or before the cache has the item."""
    if item_ids:
        try:
            api('task.create', [{'type': 6, 'request': {'itemid': i}} for i in item_ids])
        except Failure:
            pass


def sql_text(text):
    return text.replace("'", "''")


def latest(r):
    """The FROM clause of the host's latest snapshot in zor_clientes."""
    host = sql_text(r.host)
    return (f"FROM zor_clientes WHERE zoridentification = '{host}' AND timestamp = "
            f"(SELECT max(timestamp) FROM zor_clientes WHERE zoridentification = '{host}')")


def host_items(r, api, **query):
    return api('item.get', dict({'hostids': [r.host_id]}, **query))


def problem(r, api, text):
    """True when the host's trigger with text in its name is in problem."""
    return len(api('trigger.get', {'hostids': [r.host_id], 'filter': {'flags': 0, 'value': 1},
                                   'search': {'description': text}, 'output': ['description', 'value']})) > 0


def rule_errors(r, api):
    rules = api('discoveryrule.get', {'hostids': [r.host_id], 'output': ['key_', 'error']})
    return '; '.join(f'{d["key_"]}: {d["error"]}' for d in rules if d['error'])[:1500]


def near(got, want, tolerance):
    try:
        return abs(float(got) - float(want)) <= tolerance
    except (TypeError, ValueError):
        return False


# ---------------------------------------------------------------- LLD workers' CPU

def lld_cpu(r):
    """CPU seconds used so far by each LLD worker of this run's server ({'worker#N': seconds}).
    /proc/PID/stat and cmdline are readable by everyone; other servers may run on the machine."""
    tick = os.sysconf('SC_CLK_TCK')
    parent = server_pid(r)
    workers = {}
    for stat in glob.glob('/proc/[0-9]*/stat'):
        folder = os.path.dirname(stat)
        try:
            with open(os.path.join(folder, 'cmdline'), 'rb') as f:
                title = f.read().replace(b'\0', b' ').decode(errors='replace')
            m = re.search(r'zabbix_server.*lld worker #(\d+)', title)
            if not m:
                continue
            with open(stat, encoding='ascii', errors='replace') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        # after the name: state, ppid, ...; utime and stime are the 12th and 13th
        if int(fields[1]) == parent:
            workers[f'worker#{m.group(1)}'] = (int(fields[11]) + int(fields[12])) / tick
    return workers


def lld_cpu_diff(before, after):
    return ', '.join(f'{w} {after[w] - before.get(w, 0):.1f} s' for w in sorted(after))


# ---------------------------------------------------------------- phase 1: discovery and values

def phase_store(r, api):
    erp_overdue = int(psql(r, 'erp', 'SELECT count(DISTINCT cliente_id) FROM financeiro_titulo '
                                     'WHERE status = 1 AND data_vencimento < CURRENT_DATE'))
    want_rows = erp_overdue + 1  # and the row of the titles without a client
    log(f"phase 1: launch the discovery until the store has the host's {erp_overdue} clients "
        'and the row without client')
    started = time.monotonic()
    seen = {'rows': 0}

    def stored():
        check_server(r)
        try:
            seen['rows'] = int(psql(r, 'store', f'SELECT count(*) {latest(r)}'))
        except Failure:
            seen['rows'] = 0  # no table before the first run
        return seen['rows'] == want_rows
    wait_until(lambda: f'the latest snapshot of {r.host} has {seen["rows"]} rows, not {want_rows}, '
               f'after {r.wait_limit}s', stored, r.wait_limit, 10, lambda: check_now(api, [r.launch_item]))
    r.store_seconds = round(time.monotonic() - started)
    r.n_clients = erp_overdue
    log(f'store has {want_rows} rows for {r.host} ({erp_overdue} clients and the titles without a client) '
        f'after {r.store_seconds}s')

    r.expected = store_rows(r, f"""SELECT DISTINCT ON (idcliente) idcliente AS id,
            coalesce(valordivida, 0) AS valor_divida, coalesce(titulosdivida, 0) AS titulos_divida,
            coalesce(diasatraso, 0) AS dias_atraso
        FROM zor_clientes WHERE zoridentification = '{sql_text(r.host)}' AND idcliente IS NOT NULL
        ORDER BY idcliente, timestamp DESC""")
    no_client = store_rows(r, f"""SELECT coalesce(valordivida, 0) AS d, coalesce(titulosdivida, 0) AS t,
        coalesce(diasatraso, 0) AS a {latest(r)} AND idcliente IS NULL""")
    got = [tuple(row.values()) for row in no_client]
    if len(got) != 1 or not all(near(g, w, 0.001) for g, w in zip(got[0], NO_CLIENT_ROW)):
        raise Failure(f'the row without client in the store is {got}, not {NO_CLIENT_ROW}')


def phase_discovery(r, api):
    clients = r.n_clients
    log(f'phase 1: run the {r.shares} discovery rules; wait until every client has its items')
    lld_before = lld_cpu(r)
    r.discovery_started = time.monotonic()
    check_now(api, r.discovery_rules)
    state = {'found': 0, 'asked': time.monotonic()}

    def discovered():
        check_server(r)
        state['found'] = int(host_items(r, api, filter={'flags': 4}, countOutput=True,
                                        search={'key_': 'zor_clientes.'}, startSearch=True))
        return state['found'] == 3 * clients

    def report():
        log(f'  client items: {state["found"]} of {3 * clients} after {time.monotonic() - r.discovery_started:.0f}s')
        if time.monotonic() - state['asked'] >= 120:
            check_now(api, r.discovery_rules)  # a request made before the server had the rules is lost
            state['asked'] = time.monotonic()
    wait_until(lambda: f'after {r.wait_limit}s only {state["found"]} of {3 * clients} client items exist',
               discovered, r.wait_limit, 5, report)
    r.discovery_seconds = round(time.monotonic() - r.discovery_started)
    r.lld_split = lld_cpu_diff(lld_before, lld_cpu(r))
    log(f'  all {state["found"]} client items exist after {r.discovery_seconds}s; LLD workers\' CPU: {r.lld_split}')

    # Every client has its items, whatever its name: a rule that could not make one says so in
    # its error field only.
    errors = rule_errors(r, api)
    if errors:
        raise Failure(f'discovery rules with an error: {errors}')
    no_record = store_rows(r, f'SELECT min(idcliente) AS id {latest(r)} AND idcliente IS NOT NULL '
                              'AND razaosocial IS NULL')[0]['id']
    names = [i['name'] for i in host_items(r, api, output=['name'], filter={'flags': 4},
                                           search={'key_': 'zor_clientes.valor_divida['}, startSearch=True)]
    bad = [n for n in names if re.match(r'^Client -?[0-9]+ null:', n) or len(n) > 255]
    if bad:
        raise Failure(f'client item names: {"; ".join(bad[:3])}')
    if no_record is not None:
        want = f'Client {no_record} (no client record): debt'
        if want not in names:
            raise Failure(f"no item '{want}' for the title whose client record is missing")
        log(f"  no rule has an error; the title without a client record: '{want}'")


def share_of(r, client_id):
    return abs(client_id) % r.shares


def compare_items(r, api):
    """(number of client items without their stored value, shares still to read, a one-line state)"""
    got = {i['key_']: i for i in host_items(r, api, output=['key_', 'lastvalue', 'lastclock', 'state', 'error'],
                                            search={'key_': 'zor_clientes.'}, startSearch=True)}
    triggers = int(api('trigger.get', {'hostids': [r.host_id], 'filter': {'flags': 4}, 'countOutput': True}))
    wrong = []
    for row in r.expected:
        share = share_of(r, row['id'])
        for name in ('valor_divida', 'titulos_divida', 'dias_atraso'):
            key = f'zor_clientes.{name}[{row["id"]},{share}]'
            item = got.get(key)
            if item is None:
                wrong.append((share, f'{key}: not discovered'))
            elif item['lastclock'] == '0':
                wrong.append((share, f'{key}: no value yet {item["error"]}'))
            elif not near(item['lastvalue'], row[name], 0.005):
                wrong.append((share, f'{key}: {item["lastvalue"]} != {row[name]}'))
    r.got = got
    state = (f'client items without the stored value: {len(wrong)} of {3 * r.n_clients}; '
             f'trigger prototypes discovered: {triggers} of {r.n_clients}')
    if wrong:
        state += '; ' + '; '.join(text for _, text in wrong[:3])
    return len(wrong) == 0 and triggers == r.n_clients, sorted({s for s, _ in wrong}), state


def phase_values(r, api):
    log('phase 1: read the values until every client item carries the stored values')
    deadline = time.monotonic() + r.wait_limit
    stale = list(range(r.shares))
    check_now(api, r.values_items + [r.summary_item])
    while True:
        time.sleep(15)
        ok, stale, state = compare_items(r, api)
        if ok:
            break
        if time.monotonic() >= deadline:
            raise Failure(f'after {r.wait_limit}s: {state}')
        check_server(r)
        log(f'  {state} (after {time.monotonic() - r.discovery_started:.0f}s)')
        check_now(api, [r.values_items[s] for s in stale] + [r.summary_item])
    r.values_seconds = round(time.monotonic() - r.discovery_started)
    log(f'  {state}')
    if r.clients is None:
        log('  client | debt (store / Zabbix) | overdue invoices | days overdue')
        for row in r.expected:
            share = share_of(r, row['id'])

            def zbx(name):
                return r.got.get(f'zor_clientes.{name}[{row["id"]},{share}]', {}).get('lastvalue')
            log(f'  {row["id"]} | {row["valor_divida"]} / {zbx("valor_divida")} | '
                f'{row["titulos_divida"]} / {zbx("titulos_divida")} | {row["dias_atraso"]} / {zbx("dias_atraso")}')


def reader_logins(r):
    """How many times the template's reader has logged in to the store so far."""
    text = run(AS_ROOT + ['cat', os.path.join(r.pg['dir'], 'log')], check=False)
    return len(re.findall(r'connection authorized: user=zor_leitor database=store', text))


def store_transactions(r):
    return int(psql(r, 'postgres', "SELECT xact_commit FROM pg_stat_database WHERE datname = 'store'"))


def phase_sessions(r, api):
    """The ODBC reads keep their sessions open (PgBouncer): two rounds of every read of the host
    (counted by the store's transactions, as the reads keep no history) log the reader in no more
    than once per process that runs them."""
    log('phase 1: the ODBC reads keep their sessions open')
    reads = r.values_items + [r.summary_item, r.locais_item]
    before = reader_logins(r)
    xacts = store_transactions(r)
    wait_until(lambda: f'only {store_transactions(r) - xacts} reads of the store',
               lambda: store_transactions(r) - xacts >= 2 * len(reads), 300, 10,
               between=lambda: check_now(api, reads))
    logins = reader_logins(r) - before
    r.sessions = (f'{store_transactions(r) - xacts} transactions of the store ({len(reads)} ODBC reads a '
                  f'round), {logins} logins of zor_leitor')
    log(f'  {r.sessions}')
    # One session per poller at most (and one more if a session timed out meanwhile).
    if logins > 6:
        raise Failure(f'the ODBC reads open a session each: {r.sessions}')


def summary_values(r, api):
    """The host's own (not discovered) zor_clientes.* items that have a value: {key: lastvalue}."""
    items = host_items(r, api, output=['key_', 'lastvalue', 'lastclock', 'error'], filter={'flags': 0},
                       search={'key_': 'zor_clientes.'}, startSearch=True)
    r.summary_errors = [{'key_': i['key_'], 'error': i['error']} for i in items if i['error']]
    return {i['key_']: i['lastvalue'] for i in items if i['lastclock'] != '0'}


def phase_summary(r, api):
    """The summary items: number of clients, titles without a client, age of the snapshot."""
    keys = ('zor_clientes.count', 'zor_clientes.sem_cliente.valor_divida',
            'zor_clientes.sem_cliente.titulos_divida', 'zor_clientes.sem_cliente.dias_atraso')
    want = (r.n_clients,) + NO_CLIENT_ROW
    seen = {}

    def shown():
        seen.clear()
        seen.update(summary_values(r, api))
        return ('zor_clientes.snapshot.age' in seen
                and all(near(seen.get(k), w, 0.001) for k, w in zip(keys, want)))
    wait_until(lambda: (f'summary items (clients|debt|invoices|days without client) are '
                        f'{[seen.get(k) for k in keys]}, age {seen.get("zor_clientes.snapshot.age")}; '
                        f'want {list(want)}: {json.dumps(r.summary_errors)[:1000]}'),
               shown, r.wait_limit, 10, lambda: check_now(api, [r.summary_item]))
    r.summary = seen
    age = float(seen['zor_clientes.snapshot.age'])
    if not 0 <= age < 3600:
        raise Failure(f"the snapshot's age is {age} s")
    log(f'  summary: {r.n_clients} clients; titles without a client: debt 14.75, 2 invoices, 20 days; '
        f'snapshot age {age:.0f}s')

    launch = api('item.get', {'itemids': [r.launch_item], 'output': ['lastvalue', 'lastclock', 'state', 'error']})[0]
    if launch['state'] != '0':
        raise Failure(f'the launch item is not supported: {launch["error"]}')
    if launch['lastclock'] == '0':
        raise Failure('the launch item has no value')
    if launch['lastvalue']:
        raise Failure(f'the launch item is not empty: {launch["lastvalue"]}')

    use = internal_values(api, r.host_id)
    if r.proxy:
        use = f'proxy: {use}; server: {internal_values(api, r.server_host_id)}'
    through = f' through {"an" if r.proxy == "active" else "a"} {r.proxy} proxy' if r.proxy else ''
    r.timing = (f'Zabbix {r.version}{through}, {r.n_clients} clients ({r.shares} shares): discovery '
                f'{r.discovery_seconds}s, first values {r.values_seconds}s after the discovery began; store written '
                f'{r.store_seconds}s after the first launch; cache use: {use}')
    log(f'phase 1 PASS: {r.timing}')


def phase_totals(r, api):
    log('phase 1b: the totals against zor_clientes')
    want = store_rows(r, f"""SELECT count(idcliente) AS "zor_clientes.count",
            coalesce(sum(valordivida) FILTER (WHERE idcliente IS NOT NULL), 0) AS "zor_clientes.valor_divida.total",
            coalesce(sum(titulosdivida) FILTER (WHERE idcliente IS NOT NULL), 0) AS "zor_clientes.titulos_divida.total",
            coalesce(max(diasatraso) FILTER (WHERE idcliente IS NOT NULL), 0) AS "zor_clientes.dias_atraso.max",
            coalesce(percentile_cont(0.5) WITHIN GROUP (ORDER BY diasatraso)
                     FILTER (WHERE idcliente IS NOT NULL), 0) AS "zor_clientes.dias_atraso.mediana",
            count(idcliente) FILTER (WHERE diasatraso > 30) AS "zor_clientes.acima_limite"
        {latest(r)}""")[0]
    got = {k: r.summary.get(k) for k in want}
    if not all(near(got[k], w, 0.01) for k, w in want.items()):
        raise Failure(f'totals are {got} in Zabbix, {want} in the store')
    most = (r.summary.get('zor_clientes.mais_atrasados') or '').split('\n')[0]
    first = store_rows(r, f"""SELECT diasatraso || ' dias' AS t {latest(r)} AND idcliente IS NOT NULL
                            ORDER BY diasatraso DESC, valordivida DESC, idcliente LIMIT 1""")[0]['t']
    if ' '.join(most.split(' ')[:2]) != first:
        raise Failure(f"the most overdue list starts '{most}', not with '{first}'")
    log(f'  totals: {"|".join(str(got[k]) for k in want)} (clients|debt|invoices|max days|median days|past 30 days)')
    log(f'  most overdue: {most}')


def place_name(label, stored, what):
    """The item name of a POP's or city's figure: "POP " before a POP's name unless it starts with "POP"."""
    prefix = '' if label == 'POP' and re.match(r'pop\b', stored, re.I) else label + ' '
    return f'{prefix}{stored}: {what}'


def phase_places(r, api):
    log('phase 1c: debt by POP and by city against zor_clientes')
    # One row per POP and per city (labels as in the item names). An item's name is the stored one
    # or, for a long name or one with spaces at its ends, a shortened one that ends in "~" and the
    # first six hex digits of the md5 of the stored name.
    places = store_rows(r, f"""SELECT 'POP' AS label, n AS name, count(*) AS clients,
               coalesce(sum(valordivida), 0) AS debt, coalesce(max(diasatraso), 0) AS days, left(md5(n), 6) AS md5
           FROM (SELECT coalesce(nullif(pop, ''), 'Sem pop') AS n, valordivida, diasatraso
                 {latest(r)} AND idcliente IS NOT NULL) AS por_pop
           GROUP BY n
           UNION ALL
           SELECT 'City', n, count(*), coalesce(sum(valordivida), 0), coalesce(max(diasatraso), 0), left(md5(n), 6)
           FROM (SELECT coalesce(nullif(c, ''), 'Sem cidade') AS n, valordivida, diasatraso
                 FROM (SELECT unnest(string_to_array(coalesce(cidade, ''), ' | ')) AS c, valordivida, diasatraso
                       {latest(r)} AND idcliente IS NOT NULL) AS cidades) AS por_cidade
           GROUP BY n""")
    r.n_places = len(places)
    r.n_pops = sum(1 for p in places if p['label'] == 'POP')
    started = time.monotonic()
    deadline = started + r.wait_limit
    while True:
        check_now(api, [r.locais_item])
        time.sleep(10)
        got_items = host_items(r, api, output=['name', 'lastvalue', 'lastclock'], filter={'flags': 4},
                               search={'key_': ['zor_pop.', 'zor_cidade.']}, searchByAny=True, startSearch=True)
        by_name = {i['name']: i for i in got_items}
        shortened = {}
        for i in got_items:
            m = re.search(r' ~([0-9a-f]{6}): (.*)$', i['name'])
            if m:
                label = 'City' if i['name'].startswith('City ') else 'POP'
                shortened[f'{label}~{m.group(1)}: {m.group(2)}'] = i
        wrong = []
        for p in places:
            for what, want in (('overdue clients', p['clients']), ('overdue debt', p['debt']),
                               ('greatest days overdue', p['days'])):
                name = place_name(p['label'], p['name'], what)
                item = by_name.get(name) or shortened.get(f'{p["label"]}~{p["md5"]}: {what}')
                if item is None:
                    wrong.append(f'{name}: not discovered')
                elif item['lastclock'] == '0':
                    wrong.append(f'{name}: no value yet')
                elif not near(item['lastvalue'], want, 0.01):
                    wrong.append(f'{name}: {item["lastvalue"]} != {want}')
        if not wrong:
            break
        texts = '; '.join(wrong[:3])
        if time.monotonic() >= deadline:
            raise Failure(f'POP and city items: {len(wrong)} of {3 * r.n_places} wrong after {r.wait_limit}s: {texts}')
        log(f'  POP and city items without the stored value: {len(wrong)} of {3 * r.n_places} ({texts})')
    r.places_seconds = round(time.monotonic() - started)
    if len(got_items) != 3 * r.n_places:
        raise Failure(f'{len(got_items)} POP and city items, {3 * r.n_places} wanted')
    doubled = [i['name'] for i in got_items if i['name'].startswith('POP POP ')]
    if doubled:
        raise Failure(f'POP items named with POP twice: {"; ".join(doubled[:3])}')
    errors = rule_errors(r, api)
    if errors:
        raise Failure(f'discovery rules with an error: {errors}')
    log(f'  {r.n_pops} POPs and {r.n_places - r.n_pops} cities: all {3 * r.n_places} items carry the stored '
        f'values after {r.places_seconds}s')
    short = [i['name'] for i in got_items if re.search(r'~[0-9a-f]{6}: overdue debt$', i['name'])]
    log(f"  {len(short)} places under a shortened name, e.g. '{short[0] if short else ''}'")


def client_problems(r, api):
    return int(api('trigger.get', {'hostids': [r.host_id], 'filter': {'flags': 4, 'value': 1}, 'countOutput': True}))


def phase_problems(r, api):
    log('phase 1d: problems with the default macros')
    want = store_rows(r, f'SELECT count(*) AS n {latest(r)} AND idcliente IS NOT NULL AND diasatraso > 30')[0]['n']
    wait_until(lambda: f'{client_problems(r, api)} per-client problems, {want} clients more than 30 days overdue',
               lambda: client_problems(r, api) == want, r.wait_limit, 5)
    if not problem(r, api, 'clients more than {$ZOR.DIAS_ATRASO.MAX} days overdue'):
        raise Failure(f'no summary problem for the {want} clients more than 30 days overdue')
    names = ['not classified', 'Information', 'Warning', 'Average', 'High', 'Disaster']
    open_ones = api('trigger.get', {'hostids': [r.host_id], 'filter': {'flags': 4, 'value': 1},
                                    'output': ['priority'], 'limit': 100000})
    counts = {}
    for t in open_ones:
        counts[int(t['priority'])] = counts.get(int(t['priority']), 0) + 1
    severities = ', '.join(f'{n} {names[p]}' for p, n in sorted(counts.items()))
    r.problems = f'{want} per-client problems ({severities}) and 1 summary problem'
    log(f'  {r.problems}')


# ---------------------------------------------------------------- phase 1i: a server outage behind a proxy

def phase_outage(r, api):
    """The server stops for two of the template's intervals while the proxy keeps polling; the
    values the proxy sends afterwards must be whole snapshots: no client's value dropped to 0 (or
    to anything but its stored value), and no per-client or summary problem recovered."""
    interval = 60
    log(f'phase 1i: the server stops for {2 * interval} s (two intervals of {interval} s) while the '
        f'{r.proxy} proxy polls')
    macros = [api('usermacro.create', {'hostid': r.host_id, 'macro': m, 'value': f'{interval}s'})['hostmacroids'][0]
              for m in ('{$ZOR.INTERVAL}', '{$ZOR.STORE.INTERVAL}')]
    time.sleep(2 * CACHE_UPDATE_SECONDS)  # the server's configuration, then the proxy's
    want_problems = client_problems(r, api)
    stopped = int(time.time())
    starts = server_starts(r)
    stop_process(r.server, 'zabbix_server')
    time.sleep(2 * interval)
    launch_server(r)
    wait_until('zabbix_server did not start again', lambda: check_server(r) or server_starts(r) > starts, 60, 1)
    restarted = int(time.time())
    log(f'  the server is back after {restarted - stopped} s')

    # Every client item gets a value the proxy read during the outage or after it.
    def delivered():
        check_server(r)
        got = host_items(r, api, output=['key_', 'lastclock'], filter={'flags': 4},
                         search={'key_': 'zor_clientes.'}, startSearch=True)
        return len(got) == 3 * r.n_clients and all(int(i['lastclock']) > restarted for i in got)
    wait_until(f'the client items have no value newer than the server\'s restart after {r.wait_limit}s',
               delivered, r.wait_limit, 10)
    ok, _, state = compare_items(r, api)
    if not ok:
        raise Failure(f'after the outage: {state}')

    # Each value the proxy sent since the server stopped equals the stored one.
    items = host_items(r, api, output=['itemid', 'key_', 'value_type'], filter={'flags': 4},
                       search={'key_': 'zor_clientes.'}, startSearch=True)
    by_id = {i['itemid']: i for i in items}
    want = {}
    for row in r.expected:
        for name in ('valor_divida', 'titulos_divida', 'dias_atraso'):
            want[f'zor_clientes.{name}[{row["id"]},{share_of(r, row["id"])}]'] = row[name]
    history = []
    for value_type in sorted({i['value_type'] for i in items}):
        ids = [i['itemid'] for i in items if i['value_type'] == value_type]
        history += api('history.get', {'history': int(value_type), 'itemids': ids, 'time_from': stopped,
                                       'output': 'extend'})
    kept = [h for h in history if stopped <= int(h['clock']) < restarted]
    wrong = [f'{by_id[h["itemid"]]["key_"]} = {h["value"]} at {h["clock"]}' for h in history
             if not near(h['value'], want[by_id[h['itemid']]['key_']], 0.005)]
    if wrong:
        raise Failure(f'values that are not the stored ones since the outage: {len(wrong)}: {"; ".join(wrong[:3])}')
    # No problem of the host closed since the server stopped.
    recoveries = api('event.get', {'hostids': [r.host_id], 'source': 0, 'object': 0, 'value': 0,
                                   'time_from': stopped, 'output': ['name', 'clock']})
    if recoveries:
        raise Failure(f'{len(recoveries)} problems recovered after the outage: '
                      f'{"; ".join(e["name"] for e in recoveries[:3])}')
    if client_problems(r, api) != want_problems:
        raise Failure(f'{client_problems(r, api)} per-client problems after the outage, {want_problems} before')
    for m in macros:
        api('usermacro.delete', [m])
    r.outage = (f'server stopped {restarted - stopped} s: the {r.proxy} proxy kept {len(kept)} client values '
                f'gathered meanwhile; {len(history)} client values since, all the stored ones; no recovery, '
                f'{want_problems} per-client problems before and after')
    log(f'  {r.outage}')


# ---------------------------------------------------------------- phase 1e: the dashboard

class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.text = tag, dict(attrs), parent, [], []


class Tree(html.parser.HTMLParser):
    VOID = {'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr'}

    def __init__(self):
        super().__init__()
        self.root = self.cur = Node('root', [], None)

    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs, self.cur)
        self.cur.children.append(n)
        if tag not in self.VOID:
            self.cur = n

    def handle_endtag(self, tag):
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is not None and n.parent is not None:
            self.cur = n.parent

    def handle_data(self, data):
        self.cur.text.append(data)


def classes(n):
    return set((n.attrs.get('class') or '').split())


def walk(n):
    yield n
    for c in n.children:
        yield from walk(c)


def text_of(n):
    return ' '.join(' '.join(''.join(x.text) for x in walk(n)).split())


def dashboard_widgets(page):
    """(lines of the widgets with data, texts of those without) of a dashboard page's DOM."""
    tree = Tree()
    tree.feed(page)
    grid = {'dashboard-grid-widget', 'dashboard-grid-iterator'}
    widgets = []
    for n in walk(tree.root):
        if classes(n) & grid:
            p, nested = n.parent, False
            while p is not None:
                nested = nested or bool(classes(p) & grid)
                p = p.parent
            if not nested:
                widgets.append(n)
    good, bad = [], []
    for w in widgets:
        head = next((x for x in walk(w) if any(c.endswith(('-head', '-header')) and 'hidden' not in c
                                               for c in classes(x))), None)
        name = text_of(head) if head is not None else '?'
        if not name and head is not None:
            name = next((x.attrs.get('title') for x in walk(head) if x.attrs.get('title')), '')
        body = text_of(w)[len(name):].strip() if head is not None else text_of(w)
        pictures = [x for x in walk(w) if x.tag in ('img', 'svg', 'canvas')]
        messages = [text_of(x) for x in walk(w) if classes(x) & {'msg-bad', 'msg-warning'}]
        if messages:
            bad.append(f'{name}: message "{messages[0][:160]}"')
        elif re.search(r'No data|No permissions|Cannot |Inaccessible', body):
            bad.append(f'{name}: "{body[:120]}"')
        elif not body and not pictures:
            bad.append(f'{name}: empty')
        else:
            good.append(f'widget "{name}": ' + (f'{len(pictures)} picture(s)' if pictures else f'"{body[:70]}"'))
    return good, bad


def chromium(r, page, extra, window='1600,1800'):
    """Opens page through the front end's sign-in in a fresh profile; returns what it printed."""
    web = f'http://127.0.0.1:{r.web_port}'
    login = f'{web}/index.php?name=Admin&password=zabbix&enter=Sign%20in&request={urllib.parse.quote(page, safe="")}'
    profile = tempfile.mkdtemp(prefix='chromium.', dir=r.work)
    with open(os.path.join(r.work, 'chromium.log'), 'a', encoding='utf-8') as errors:
        try:
            done = subprocess.run(['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                                   '--no-first-run', f'--user-data-dir={profile}', f'--window-size={window}',
                                   '--hide-scrollbars', '--virtual-time-budget=30000'] + extra + [login],
                                  stdout=subprocess.PIPE, stderr=errors, timeout=180)
        except subprocess.TimeoutExpired:
            done = None
    if done is None or done.returncode != 0:
        with open(os.path.join(r.work, 'chromium.log'), encoding='utf-8', errors='replace') as f:
            tail = ''.join(f.readlines()[-5:])
        raise Failure(f'chromium failed: {tail}')
    return done.stdout.decode('utf-8', errors='replace')


def phase_dashboard(r, api):
    log('phase 1e: the host\'s dashboard in headless Chromium')
    boards = api('templatedashboard.get', {'templateids': [r.template_id], 'output': ['dashboardid', 'name']})
    if not boards:
        raise Failure('the template has no dashboard')
    board = boards[0]['dashboardid']
    pages = api('templatedashboard.get', {'dashboardids': [board], 'selectPages': 'extend'})[0]['pages']
    r.n_widgets = sum(len(p['widgets']) for p in pages)
    target = f'zabbix.php?action=host.dashboard.view&hostid={r.host_id}&dashboardid={board}'
    page = chromium(r, target, ['--dump-dom'])
    saved = os.path.join(r.work, 'dashboard.html')
    write_file(saved, page)
    good, bad = dashboard_widgets(page)
    for line in good:
        print(f'  {line}', flush=True)
    if len(good) + len(bad) != r.n_widgets or bad:
        m = re.search(r'<title>(.*?)</title>', page)
        raise Failure(f'the dashboard does not show every widget with data (page saved as {saved}): '
                      f'{len(good) + len(bad)} widgets shown, {r.n_widgets} on the dashboard; {len(bad)} without '
                      f'data: {"; ".join(bad)}; page title: {m.group(1) if m else "?"}')
    if r.screenshot:
        shot = os.path.join(r.work, 'dashboard.png')
        chromium(r, target, [f'--screenshot={shot}'])
        shutil.copy(shot, r.screenshot)
        stem = r.screenshot[:-4] if r.screenshot.endswith('.png') else r.screenshot
        shutil.copy(saved, f'{stem}.html')
        log(f'  screenshot: {r.screenshot}')
        for size in ('1920x1080', '1366x768'):
            # as a NOC's wall screen shows it: kiosk mode, without the menu and the time filter
            shot = os.path.join(r.work, f'dashboard-{size}.png')
            chromium(r, f'{target}&kiosk=1', [f'--screenshot={shot}'], window=size.replace('x', ','))
            shutil.copy(shot, f'{stem}-{size}.png')
            log(f'  screenshot: {stem}-{size}.png')
    log(f'  all {r.n_widgets} widgets show data')


# ---------------------------------------------------------------- phase 1f: LLD load of an unchanged list

def job_files(r, suffix):
    """The lock or log files of this run's host in the state folders of the zabbix user and of
    root (closed to everyone but their owner, hence the listing as root)."""
    out = run(AS_ROOT + ['sh', '-c', 'for f in /run/zor_clientes_postgres/"$1"-*."$2" '
                         '/tmp/zor_clientes_postgres-*/"$1"-*."$2"; do [ -f "$f" ] && echo "$f"; done; true',
                         'sh', r.host, suffix], check=False)
    return [f for f in out.split('\n') if f]


def lld_pass(r, api):
    """A pass of the client discovery rules: (LLD CPU seconds, wall seconds) until the workers
    have been idle for 15 s."""
    started = time.monotonic()
    before = sum(lld_cpu(r).values())
    check_now(api, r.discovery_rules)
    last, idle = before, 0
    while idle < 3 and time.monotonic() - started < r.wait_limit:
        time.sleep(5)
        now = sum(lld_cpu(r).values())
        if abs(now - last) < 0.005:
            idle += 1
        else:
            idle, last = 0, now
    return last - before, round(time.monotonic() - started - 15)


def phase_lld_load(r, api):
    log('phase 1f: LLD load of a discovery pass over an unchanged store')
    # No push meanwhile: a read during a push may see part of a snapshot, a changed list. The
    # launch item is paused and the running job, if any, awaited; a first pass then sets what
    # "unchanged" is.
    api('item.update', {'itemid': r.launch_item, 'status': 1})
    time.sleep(CACHE_UPDATE_SECONDS)
    for lock in job_files(r, 'lock'):
        run(AS_ROOT + ['flock', '-w', str(r.wait_limit), lock, 'true'], check=False)
    lld_pass(r, api)
    with_cpu, with_wall = lld_pass(r, api)
    rules = api('discoveryrule.get', {'templateids': [r.template_id], 'output': ['itemid', 'key_'],
                                      'search': {'key_': 'db.odbc.get[zor_descoberta_'}, 'startSearch': True})
    api('discoveryrule.update', [{'itemid': d['itemid'], 'preprocessing': []} for d in rules])
    time.sleep(CACHE_UPDATE_SECONDS)
    without_cpu, without_wall = lld_pass(r, api)
    r.lld_load = (f'unchanged pass of the {r.shares} rules: {with_cpu:.1f} s LLD CPU ({with_wall} s) with discard '
                  f'unchanged, {without_cpu:.1f} s ({without_wall} s) without')
    log(f'  {r.lld_load}')
    api('item.update', {'itemid': r.launch_item, 'status': 0})


# ---------------------------------------------------------------- phases 1g and 1h: the macros

def phase_client_problems_off(r, api):
    log('phase 1g: {$ZOR.CLIENTE.PROBLEMAS} at 0 closes the per-client problems, the summary stays')
    api('usermacro.create', {'hostid': r.host_id, 'macro': '{$ZOR.CLIENTE.PROBLEMAS}', 'value': '0'})
    time.sleep(CACHE_UPDATE_SECONDS)
    wait_until(lambda: f'{client_problems(r, api)} per-client problems remain with {{$ZOR.CLIENTE.PROBLEMAS}} at 0',
               lambda: client_problems(r, api) == 0, r.wait_limit, 15, lambda: check_now(api, r.values_items))
    if not problem(r, api, 'clients more than {$ZOR.DIAS_ATRASO.MAX} days overdue'):
        raise Failure('the summary problem went with the per-client ones')
    log('  no per-client problem; the summary problem stays')


def own_value(r, api, key):
    got = host_items(r, api, output=['lastvalue', 'lastclock'], filter={'key_': key})
    return got[0]['lastvalue'] if got and got[0]['lastclock'] != '0' else None


def phase_places_limit(r, api):
    # Every client, POP and city has its items so far: no problem of places without items. With
    # {$ZOR.LOCAIS.MAX} below the number of POPs, the POPs and cities past it have none: a problem
    # says how many.
    log('phase 1h: {$ZOR.LOCAIS.MAX} below the number of POPs and cities raises a problem')
    for key in ('zor_clientes.sem_itens', 'zor_locais.sem_itens'):
        value = own_value(r, api, key)
        if value != '0':
            raise Failure(f"{key} is '{value}', not 0")
    if problem(r, api, 'have no items of their own'):
        raise Failure('the problem of places without items is open while every place has its items')
    limit = 3
    cities = r.n_places - r.n_pops
    want = max(r.n_pops - limit, 0) + max(cities - limit, 0)
    macro = api('usermacro.create', {'hostid': r.host_id, 'macro': '{$ZOR.LOCAIS.MAX}',
                                     'value': str(limit)})['hostmacroids'][0]
    time.sleep(CACHE_UPDATE_SECONDS)

    def raised():
        return own_value(r, api, 'zor_locais.sem_itens') == str(want) and problem(r, api, 'have no items of their own')
    wait_until(lambda: (f'with {{$ZOR.LOCAIS.MAX}} at {limit}: zor_locais.sem_itens is '
                        f"'{own_value(r, api, 'zor_locais.sem_itens')}', want {want}, and the problem is "
                        + ('open' if problem(r, api, 'have no items of their own') else 'closed')),
               raised, r.wait_limit, 10, lambda: check_now(api, [r.locais_item]))
    r.no_items = f'with {{$ZOR.LOCAIS.MAX}} at {limit}, {want} POPs and cities without items and the problem open'
    log(f'  {r.no_items}')
    api('usermacro.delete', [macro])


# ---------------------------------------------------------------- phases 2 and 3

def host_macro_id(r, api, macro):
    return api('usermacro.get', {'hostids': [r.host_id], 'filter': {'macro': macro},
                                 'output': ['hostmacroid']})[0]['hostmacroid']


def phase_unreachable_erp(r, api):
    log('phase 2: point the ERP at a closed port; the next launch must show the background error')
    api('usermacro.update', {'hostmacroid': host_macro_id(r, api, '{$ZOR.ERP.PORT}'), 'value': str(free_port())})
    seen = {'value': ''}

    def shown():
        check_server(r)
        seen['value'] = api('item.get', {'itemids': [r.launch_item], 'output': ['lastvalue']})[0]['lastvalue']
        return 'zor_clientes_postgres: erro:' in seen['value']
    wait_until(lambda: f"the launch item never showed the ERP error; last value: '{seen['value']}'",
               shown, r.wait_limit, 10, lambda: check_now(api, [r.launch_item]))
    log(f'  launch item: {seen["value"]}')
    wait_until('the launch trigger is not in problem',
               lambda: problem(r, api, 'discovery reported a problem'), 120, 5)
    log('phase 2 PASS: the error reached the item at the next launch and its trigger is in problem')


def phase_stale_snapshot(r, api):
    log('phase 3: with {$ZOR.SNAPSHOT.AGE.MAX} at 30s and no new snapshot, the age trigger must fire')
    if problem(r, api, 'no new snapshot'):
        raise Failure('the snapshot age trigger is in problem before its limit was lowered')
    api('usermacro.update', {'hostmacroid': host_macro_id(r, api, '{$ZOR.SNAPSHOT.AGE.MAX}'), 'value': '30s'})

    def fired():
        check_server(r)
        return problem(r, api, 'no new snapshot')
    wait_until('the snapshot age trigger is not in problem', fired, r.wait_limit, 10,
               lambda: check_now(api, [r.summary_item]))
    age = own_value(r, api, 'zor_clientes.snapshot.age')
    log(f'phase 3 PASS: the snapshot is {age}s old and its trigger is in problem')


# ---------------------------------------------------------------- clean-up

def stop_process(proc, name):
    """TERM, wait up to 30 s, then KILL."""
    if proc is None or proc.poll() is not None:
        return
    subprocess.run(AS_ROOT + ['kill', '-TERM', str(proc.pid)], check=False, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        log(f'{name} ({proc.pid}) did not stop; killing it')
        subprocess.run(AS_ROOT + ['kill', '-KILL', str(proc.pid)], check=False, stderr=subprocess.DEVNULL)
        proc.wait()


def show_logs(r):
    if r.proxy_log:
        log('zabbix_proxy log (tail):')
        subprocess.run(AS_ROOT + ['tail', '-n', '40', r.proxy_log], check=False)
    if r.server_log:
        log('zabbix_server log (tail):')
        subprocess.run(AS_ROOT + ['tail', '-n', '40', r.server_log], check=False)
    log('front end log (tail):')
    subprocess.run(['tail', '-n', '15', os.path.join(r.work, 'php.log')], check=False)
    for f in job_files(r, 'log'):
        log(f'background job log {f}:')
        subprocess.run(AS_ROOT + ['cat', f], check=False)


def clean_up(r):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdout.flush()
    steps = [
        lambda: show_logs(r) if not r.finished and r.work and os.path.isdir(r.work) else None,
        lambda: stop_process(r.php, 'php web server'),
        lambda: stop_process(r.proxy_process, 'zabbix_proxy'),
        lambda: stop_process(r.server, 'zabbix_server'),
    ]
    if r.work:
        # A background job still running holds its lock: let it end before its databases go.
        steps.append(lambda: [run(AS_ROOT + ['flock', '-w', '60', lock, 'true'], check=False)
                              for lock in job_files(r, 'lock')])
        steps.append(lambda: [run(AS_ROOT + ['rm', '-f', f], check=False)
                              for f in job_files(r, 'lock') + job_files(r, 'log')])
    if r.conf_written:
        if r.conf_backup:
            steps.append(lambda: run(AS_ROOT + ['mv', '-f', r.conf_backup, FRONTEND_CONF]))
        else:
            steps.append(lambda: run(AS_ROOT + ['rm', '-f', FRONTEND_CONF]))
    steps.append(lambda: stop_pgbouncer(r))
    steps.append(lambda: pg_stop(r))
    if r.proxy_user_made:
        # the user made for this run goes, with the job's state folder it had
        steps.append(lambda: run(['sh', '-c', 'rm -rf /tmp/zor_clientes_postgres-"$(id -u "$1")"*', 'sh', PROXY_USER]))
        steps.append(lambda: run(['userdel', PROXY_USER]))
    if r.work:
        steps.append(lambda: run(AS_ROOT + ['rm', '-rf', r.work]))
    for step in steps:
        try:
            step()
        except Exception as e:  # noqa: BLE001 - every step of the clean-up runs
            log(f'clean-up: {e}')


def interrupted(signum, _frame):
    raise KeyboardInterrupt(f'signal {signum}')


def main():
    parser = argparse.ArgumentParser(prog='zabbix-e2e', description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage='bash scripts/zabbix-e2e [--clients N] [--screenshot FILE] [--proxy [passive]] [--upgrade-from REF]')
    parser.add_argument('--clients', type=positive_number, metavar='N',
                        help='a generated ERP with N overdue clients instead of the sample')
    parser.add_argument('--screenshot', metavar='FILE',
                        help='keep the dashboard in FILE (and at 1920x1080 and 1366x768 beside it)')
    parser.add_argument('--proxy', nargs='?', const='active', choices=['active', 'passive'],
                        help='monitor the host through a Zabbix proxy (active unless "passive") on this '
                             'machine, with its own user, ExternalScripts folder and DSN, and stop the server '
                             'for two intervals while it polls')
    parser.add_argument('--upgrade-from', metavar='REF',
                        help='link the host to the template committed at REF first, then import this '
                             "tree's template over it, as an operator upgrades, and check that the host's "
                             'items keep their ids')
    args = parser.parse_args()
    if not IS_ROOT and not shutil.which('sudo'):
        log('FAIL: needs root or sudo')
        return 1
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    os.chdir(ROOT)
    r = Run(args.clients, args.screenshot, args.proxy)
    r.upgrade_from = args.upgrade_from
    signal.signal(signal.SIGTERM, interrupted)
    status = 1
    try:
        install_packages()
        program = build_program()
        pg_start(r)
        make_databases(r)
        start_server(r, program)
        if r.proxy:
            start_proxy(r, program)
        start_frontend(r)
        api = connect_api(r)
        if r.proxy:
            create_proxy(r, api)
        import_template(r, api, r.upgrade_from)
        create_host(r, api)
        phase_store(r, api)
        phase_discovery(r, api)
        phase_values(r, api)
        phase_sessions(r, api)
        phase_summary(r, api)
        phase_totals(r, api)
        phase_places(r, api)
        phase_problems(r, api)
        if r.proxy:
            phase_outage(r, api)
        phase_dashboard(r, api)
        phase_lld_load(r, api)
        phase_client_problems_off(r, api)
        phase_places_limit(r, api)
        phase_unreachable_erp(r, api)
        phase_stale_snapshot(r, api)
        r.finished = True
        status = 0
    except Failure as e:
        log(f'FAIL: {e}')
    except KeyboardInterrupt:
        log('interrupted')
        status = 130
    except subprocess.CalledProcessError as e:
        log(f'FAIL: {e}')
    finally:
        clean_up(r)
    if status != 0:
        print('\nzabbix-e2e: FAIL (see the reason above)', file=sys.stderr)
        return status
    print(f'\nzabbix-e2e: timing: {r.timing}')
    print(f'zabbix-e2e: LLD workers during the discovery: {r.lld_split}')
    print(f'zabbix-e2e: LLD load: {r.lld_load}')
    print(f'zabbix-e2e: sessions of the ODBC reads: {r.sessions}')
    print(f'zabbix-e2e: problems with the default macros: {r.problems}')
    print(f'zabbix-e2e: POPs and cities: {r.n_pops} POPs and {r.n_places - r.n_pops} cities, '
          f'values in {r.places_seconds}s')
    print(f'zabbix-e2e: dashboard: {r.n_widgets} widgets with data')
    print(f'zabbix-e2e: limits: {r.no_items}')
    if r.proxy:
        print(f'zabbix-e2e: outage: {r.outage}')
    through = f', through {"an" if r.proxy == "active" else "a"} {r.proxy} proxy' if r.proxy else ''
    print(f'zabbix-e2e: PASS (Zabbix {r.version}, host {r.host}, {r.n_clients} clients{through})')
    return 0


if __name__ == '__main__':
    sys.exit(main())
