#!/usr/bin/env python3
"""Writes zor_clientes_postgres_template.yaml, the Zabbix template (6.0 export format, which
Zabbix 7.0 imports as well).

    python3 zabbix/make-template.py            # rewrites zabbix/zor_clientes_postgres_template.yaml
    python3 zabbix/make-template.py --check    # exits 1 when the committed file differs
    python3 zabbix/make-template.py --statements   # the SQL of every ODBC item, for the store's tests

The clients of a host are split into SHARES fixed shares by idcliente modulo SHARES. Each share
has its own ODBC discovery rule (at {$ZOR.DISCOVERY.INTERVAL}) and its own ODBC values item (at
{$ZOR.STORE.INTERVAL}) on which that share's per-client items depend. Zabbix lets one master
item carry at most 29,999 dependent items, three per client here, so one share holds at most
9,999 clients and the template holds about SHARES * 9,999 clients per host.

Beside the per-client items: totals with trends, dependent on the snapshot summary (no extra
read); one read per host of the latest snapshot grouped by POP and by city, with a dependent
discovery of each (items keyed by the POP's or city's name, so they stay from push to push); one
problem per host that counts the clients past the days-overdue limit; and a template dashboard
built only of widgets that template dashboards take on both 6.0 and 7.0.

UUIDs are derived from fixed names, so a regenerated template keeps them and a re-import updates
the same items (their history stays).
"""
import hashlib
import os
import sys

SHARES = 50
SHARE_MAX = 9999  # clients per share: a master item carries at most 29,999 dependent items
TEMPLATE = 'Template ZOR Clientes PostgreSQL'
HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, 'zor_clientes_postgres_template.yaml')

LAUNCH_KEY = ('zor_clientes_postgres["launch_discovery_clientes","{HOST.HOST}","{$ZOR.ERP.HOST}",'
              '"{$ZOR.ERP.PORT}","{$ZOR.ERP.DB}","{$ZOR.ERP.USER}","{$ZOR.ERP.PASSWORD}","0",'
              '"{$ZOR.STORE.HOST}","{$ZOR.STORE.PORT}","{$ZOR.STORE.DB}","{$ZOR.STORE.USER}",'
              '"{$ZOR.STORE.PASSWORD}","{HOST.HOST}"]')
SUMMARY_KEY = 'db.odbc.get[zor_resumo,{$ZOR.STORE.DSN}]'

# The rows of this host's latest snapshot. Its newest timestamp comes from zor_clientes_hosts, which
# each run writes in the transaction of its rows, or, for a host without an entry there (a run of
# an earlier version), from its rows; the rows come through the index on (zoridentification,
# idcliente % 50), which share_filter below matches as written. The rows' max(timestamp) sits inside
# the read of zor_clientes_hosts so that it runs only when needed: a subquery of the outer statement
# would run anyway whenever the server reads the host's rows with parallel workers.
LATEST = """FROM zor_clientes
WHERE zoridentification = '{HOST.HOST}'
  AND timestamp = (SELECT coalesce(max(timestamp), (SELECT max(timestamp) FROM zor_clientes
                                                    WHERE zoridentification = '{HOST.HOST}'))
                   FROM zor_clientes_hosts WHERE zoridentification = '{HOST.HOST}')"""
LATEST_INDENTED = LATEST.replace('\n', '\n              ')
TRENDS = '730d'  # trends of the totals and of the POP and city items: a year's graph and more
# Money: "!" keeps Zabbix from putting an SI prefix in front of the unit ("2.34 KR$").
MONEY = '!R$'
TOP = 10  # lines of the "most days overdue" and "debt by POP / city" lists


# Texts from the ERP go into item names, tag values and graph names, whose lengths are limited
# (255, 255 and 128 characters), and place names also go into item keys, which lose a trailing
# space and are matched through a JSONPath filter. The reads shape them in SQL, so that every
# client, POP and city gets working items whatever its staff typed: a text that fits and is plain
# is used as it is; any other is shortened, and marked with " ~" and the first six hex digits of
# the md5 of the whole text. The mark keeps apart two texts that shorten alike (or differ only in
# a trailing space), and it stays the same from read to read, so the keys do.
NAME_MAX = 120   # a client's name in item and trigger names
PLACE_MAX = 80   # a POP's or city's name in item, graph and tag names, and in keys
TAG_MAX = 200    # a client's cities, joined, in a tag value
PLAIN = r"'^\s|\s$|[[:cntrl:]]'"  # leading or trailing space, control characters
# and what a key parameter or a JSONPath string may not hold: backslash, double quote, brackets
KEY_UNSAFE = r"""'^\s|\s$|[][:cntrl:]\\"[]'"""


def fitted(expr, limit, unsafe=PLAIN, drop=r"'(\s|[[:cntrl:]])+'"):
    """SQL: the text expr as is when it is at most limit characters and matches no unsafe
    pattern; otherwise its first characters (runs of spaces and control characters made one space)
    and " ~" with six hex digits of its md5, limit characters in all."""
    return (f"CASE WHEN char_length({expr}) <= {limit} AND {expr} !~ {unsafe} THEN {expr} "
            f"ELSE concat_ws(' ', nullif(rtrim(left(btrim(regexp_replace({expr}, {drop}, ' ', 'g')), "
            f"{limit - 8})), ''), '~' || left(md5({expr}), 6)) END")


def key_text(expr, limit):
    """SQL: expr fitted for an item key parameter and a double-quoted JSONPath string: no
    backslash, double quote or bracket, no space at either end."""
    return fitted(expr, limit, KEY_UNSAFE, r"""'(\s|[][:cntrl:]\\"[])+'""")


NO_RECORD = '(no client record)'  # a title whose client is missing from the ERP's client table


def client_name(expr):
    """SQL: a client's name for item and trigger names; the client id beside it in every name
    tells two clients apart, so a long name is only cut, with an ellipsis (written chr(8230): the
    SQL itself stays ASCII, whatever the ODBC driver makes of the query's encoding)."""
    return (f"CASE WHEN {expr} IS NULL THEN '{NO_RECORD}' "
            f"WHEN char_length({expr}) <= {NAME_MAX} THEN btrim(regexp_replace({expr}, '[[:cntrl:]]+', ' ', 'g')) "
            f"ELSE rtrim(left(btrim(regexp_replace({expr}, '[[:cntrl:]]+', ' ', 'g')), {NAME_MAX - 1})) || chr(8230) END")

def uuid(name):
    """A version-4 shaped UUID (32 hex digits) fixed by name."""
    h = bytearray(hashlib.sha256(('zor_clientes_postgres/' + name).encode()).digest()[:16])
    h[6] = (h[6] & 0x0F) | 0x40
    h[8] = (h[8] & 0x3F) | 0x80
    return h.hex()


def share_filter(k):
    # % keeps the sign of idcliente; a negative id belongs to the share of its absolute value.
    if k == 0:
        return f'idcliente % {SHARES} = 0'
    return f'idcliente % {SHARES} IN ({k}, -{k})'


def values_key(k):
    # db.odbc.select: the item's value is the text that the read returns, the share's rows as the
    # JSON array that db.odbc.get would make of them.
    return f'db.odbc.select[zor_valores_{k:02d},{{$ZOR.STORE.DSN}}]'


def discovery_key(k):
    return f'db.odbc.get[zor_descoberta_{k:02d},{{$ZOR.STORE.DSN}}]'


def tags(*pairs):
    return [{'tag': t, 'value': v} for t, v in pairs]


def launch_item():
    expr = f'/{TEMPLATE}/{LAUNCH_KEY}'
    return {
        'uuid': 'b9fbd6c10f7f443ab20d2cc2924b2e5f',
        'name': 'ZOR: launch discovery',
        'type': 'EXTERNAL',
        'key': LAUNCH_KEY,
        'delay': '{$ZOR.INTERVAL}',
        'history': '7d',
        'trends': '0',
        'value_type': 'TEXT',
        'description': (
            'Starts the overdue-client discovery of this host as a background job and returns at once.\n'
            'Empty when all is well. Otherwise it holds what the previous background run of this host\n'
            'reported other than success ("zor_clientes_postgres: erro: ..." for an unreachable ERP,\n'
            '"Erro ao conectar ao PostgreSQL: ..." for the store, the time-out text), or the parameter\n'
            'count message when the key is wrong.\n'),
        'tags': tags(('component', 'zor')),
        'triggers': [{
            'uuid': '18a5d4574d3647719c5a8f4aa135ba1f',
            'expression': f'length(last({expr}))>0',
            'recovery_mode': 'RECOVERY_EXPRESSION',
            'recovery_expression': f'length(last({expr},#1))=0 and length(last({expr},#2))=0',
            'name': 'ZOR: the overdue-client discovery reported a problem',
            'opdata': '{ITEM.LASTVALUE1}',
            'priority': 'AVERAGE',
            'description': (
                'The last launch of the discovery returned text: the previous background run failed or '
                'the check is misconfigured. The item value has the details. It recovers after two empty '
                'launches in a row, because a launch that finds the previous run still going (a slow run '
                'or one that ends in the time-out) starts nothing and returns empty before that run has '
                'reported.'),
            'manual_close': 'YES',
            'tags': tags(('scope', 'availability'), ('zor', 'job')),
        }],
    }


def odbc_fields(sql):
    return {
        'params': sql,
        'username': '{$ZOR.STORE.USER:odbc}',
        'password': '{$ZOR.STORE.PASSWORD:odbc}',
    }


# The figures of this host's latest snapshot, which each run computes from its records and writes
# into zor_clientes_hosts (and zor_clientes_locais) in the transaction of its rows: the reads of a
# whole host read one row (or one row per POP and city) instead of all the host's rows. A figure is
# NULL while the entry's figures are not those of its newest snapshot (written by a run of an
# earlier version), so that its item shows an error rather than a stale value; without an entry
# at all, the reads give what they gave over no rows.
HOST_FIGURES = """FROM (SELECT 1) AS um
LEFT JOIN zor_clientes_hosts h ON h.zoridentification = '{HOST.HOST}'"""
FRESH = 'h.zoridentification IS NULL OR h.resumo = h.timestamp'


def figure(expr):
    return f'CASE WHEN {FRESH} THEN {expr} END'


def summary_items():
    # The clients most days overdue come from the run as arrays, first to last; the list's lines
    # are written here.
    most = f"""(SELECT coalesce(string_agg(linha, chr(10) ORDER BY n), '')
                 FROM (SELECT n, m.diasatraso || ' dias  R$ ' || to_char(coalesce(m.valordivida, 0), 'FM999999990.00')
                              || '  ' || m.idcliente || ' ' || {client_name('m.razaosocial')}
                              || ' (' || {fitted("coalesce(nullif(m.pop, ''), 'Sem pop')", PLACE_MAX)} || ')' AS linha
                       FROM unnest(h.mais_diasatraso, h.mais_valordivida, h.mais_idcliente, h.mais_razaosocial,
                                   h.mais_pop) WITH ORDINALITY AS m(diasatraso, valordivida, idcliente, razaosocial,
                                                                    pop, n)) AS mais)"""
    sql = f"""SELECT {figure('coalesce(h.clientes, 0)')} AS clientes,
       to_char(h.timestamp, 'YYYY-MM-DD HH24:MI:SS') AS snapshot,
       {figure('coalesce(h.valordivida, 0)')} AS valordivida,
       {figure('coalesce(h.titulosdivida, 0)')} AS titulosdivida,
       {figure('coalesce(h.diasatraso_max, 0)')} AS diasatraso_max,
       {figure('coalesce(h.diasatraso_mediana, 0)')} AS diasatraso_mediana,
       {figure("(SELECT coalesce(sum(d.n), 0) FROM unnest(h.dias, h.dias_clientes) AS d(dias, n) "
               "WHERE d.dias > {$ZOR.DIAS_ATRASO.MAX})")} AS clientes_acima,
       {figure('coalesce(h.linhas_sem_cliente, 0)')} AS linhas_sem_cliente,
       {figure('coalesce(h.sem_cliente_valordivida, 0)')} AS sem_cliente_valordivida,
       {figure('coalesce(h.sem_cliente_titulosdivida, 0)')} AS sem_cliente_titulosdivida,
       {figure('coalesce(h.sem_cliente_diasatraso, 0)')} AS sem_cliente_diasatraso,
       {figure(most)} AS mais_atrasados,
       {figure(f"(SELECT coalesce(sum(n - {SHARE_MAX}), 0) FROM unnest(h.partes) AS n WHERE n > {SHARE_MAX})")} AS clientes_sem_itens
{HOST_FIGURES}
"""
    master = {'key': SUMMARY_KEY}
    summary = {
        'uuid': uuid('item/summary'),
        'name': 'ZOR: snapshot summary (raw)',
        'type': 'ODBC',
        'key': SUMMARY_KEY,
        'delay': '{$ZOR.STORE.INTERVAL}',
        'history': '0',
        'trends': '0',
        'value_type': 'TEXT',
        **odbc_fields(sql),
        'description': (
            "One row about this host's latest snapshot in zor_clientes: the number of clients, the time\n"
            "of the snapshot, and the titles without a client (ERP titles whose cliente_id is NULL, which\n"
            "the job keeps as one row without client id). Master of the items below.\n"),
        'tags': tags(('component', 'zor')),
    }

    def dependent(name_uuid, name, key, path, description, **extra):
        item = {
            'uuid': uuid(name_uuid),
            'name': name,
            'type': 'DEPENDENT',
            'key': key,
            'delay': '0',
            'history': '31d',
        }
        item.update(extra)
        item['description'] = description
        item['preprocessing'] = [{'type': 'JSONPATH', 'parameters': [path]}]
        item['master_item'] = master
        item['tags'] = tags(('component', 'zor'))
        return item

    # Totals: kept for a year's graphs (history for a month, hourly trends for two years).
    totals = dict(history='31d', trends=TRENDS)
    count = dependent('item/count', 'ZOR: number of overdue clients', 'zor_clientes.count',
                      '$[0].clientes', 'Clients with overdue invoices in the latest snapshot of this host.',
                      **totals)
    count['uuid'] = '08e2adee0f944505b29b462b37ad947d'
    over = dependent('item/over-limit', 'ZOR: clients over the days-overdue limit',
                     'zor_clientes.acima_limite', '$[0].clientes_acima',
                     'Clients of the latest snapshot more than {$ZOR.DIAS_ATRASO.MAX} days overdue: the '
                     'number of per-client problems this host would hold. Its trigger is the one problem '
                     'per host that stands for them all.', **totals)
    over_expr = f'/{TEMPLATE}/zor_clientes.acima_limite'
    over['triggers'] = [{
        'uuid': uuid('trigger/over-limit'),
        'expression': f'last({over_expr})>0',
        'name': 'ZOR: {ITEM.LASTVALUE1} clients more than {$ZOR.DIAS_ATRASO.MAX} days overdue',
        'opdata': '{ITEM.LASTVALUE1} clients now',
        'priority': 'WARNING',
        'description': (
            'Clients of this host are more than {$ZOR.DIAS_ATRASO.MAX} days overdue. The number in the '
            'name is the one when the problem started; the operational data has the current one. The '
            'per-client problems (severity Information, tag zor: cliente) name each client; '
            '{$ZOR.CLIENTE.PROBLEMAS} set to 0 turns them off and leaves this one.'),
        'manual_close': 'YES',
        'tags': tags(('scope', 'notice'), ('zor', 'resumo')),
    }]
    items = [summary, count,
             dependent('item/total/debt', 'ZOR: total overdue debt', 'zor_clientes.valor_divida.total',
                       '$[0].valordivida', 'Sum of the overdue debt of the clients of the latest snapshot '
                       '(the titles without a client are not in it; see their own items).',
                       value_type='FLOAT', units=MONEY, **totals),
             dependent('item/total/invoices', 'ZOR: total overdue invoices', 'zor_clientes.titulos_divida.total',
                       '$[0].titulosdivida', 'Overdue open invoices of the clients of the latest snapshot.',
                       **totals),
             dependent('item/total/days-max', 'ZOR: greatest days overdue', 'zor_clientes.dias_atraso.max',
                       '$[0].diasatraso_max', 'Days overdue of the client longest overdue.', **totals),
             dependent('item/total/days-median', 'ZOR: median days overdue', 'zor_clientes.dias_atraso.mediana',
                       '$[0].diasatraso_mediana', 'Median of the days overdue over the clients of the latest '
                       'snapshot (halfway between the two middle clients for an even number).',
                       value_type='FLOAT', **totals),
             over,
             dependent('item/most-overdue', f'ZOR: the {TOP} clients most days overdue',
                       'zor_clientes.mais_atrasados', '$[0].mais_atrasados',
                       f'One line per client, the {TOP} clients most days overdue first: days, debt, id, '
                       'name and POP.', value_type='TEXT', history='7d', trends='0'),
             dependent('item/no-items/clients', 'ZOR: clients without items of their own',
                       'zor_clientes.sem_itens', '$[0].clientes_sem_itens',
                       f'Clients of the latest snapshot past the {SHARE_MAX:,} that one share can carry (the '
                       f'template splits the clients into {SHARES} shares by id): they count in the totals but '
                       'get no items of their own. 0 when every client has its items.', **totals),
             dependent('item/no-client/debt', 'ZOR: titles without a client: debt',
                       'zor_clientes.sem_cliente.valor_divida', '$[0].sem_cliente_valordivida',
                       'Sum of the overdue open titles that no client owns (cliente_id NULL in the ERP). '
                       'They are not part of any client\'s items. 0 when there are none.',
                       value_type='FLOAT', units=MONEY),
             dependent('item/no-client/invoices', 'ZOR: titles without a client: overdue invoices',
                       'zor_clientes.sem_cliente.titulos_divida', '$[0].sem_cliente_titulosdivida',
                       'Number of overdue open titles without a client (with a value).'),
             dependent('item/no-client/days', 'ZOR: titles without a client: days overdue',
                       'zor_clientes.sem_cliente.dias_atraso', '$[0].sem_cliente_diasatraso',
                       'Days since the earliest due date of the overdue titles without a client.')]

    age_js = """var rows = JSON.parse(value);
var text = rows.length > 0 ? rows[0].snapshot : null;
if (text === null || text === undefined) {
    throw 'no snapshot of this host in zor_clientes';
}
// The job writes its local time without zone; this runs on the same server or proxy.
var p = text.split(/[- :]/);
var taken = new Date(+p[0], +p[1] - 1, +p[2], +p[3], +p[4], +p[5]);
return Math.max(0, Math.round((Date.now() - taken.getTime()) / 1000));"""
    age_key = 'zor_clientes.snapshot.age'
    expr = f'/{TEMPLATE}/{age_key}'
    age = {
        'uuid': uuid('item/age'),
        'name': 'ZOR: age of the latest snapshot',
        'type': 'DEPENDENT',
        'key': age_key,
        'delay': '0',
        'history': '31d',
        'trends': TRENDS,
        'units': 's',
        'description': (
            "Seconds since the job last stored this host's snapshot (now minus its newest timestamp in "
            "zor_clientes). It grows when the job stops completing runs (killed, never launched, a lock "
            "left behind, the ERP or the store unreachable), even though every launch returns empty."),
        'preprocessing': [{'type': 'JAVASCRIPT', 'parameters': [age_js]}],
        'master_item': master,
        'tags': tags(('component', 'zor')),
        'triggers': [{
            'uuid': uuid('trigger/age'),
            'expression': (f'last({expr})>{{$ZOR.SNAPSHOT.AGE.MAX}} or '
                           f'nodata({expr},{{$ZOR.SNAPSHOT.AGE.MAX}})=1'),
            'name': 'ZOR: no new snapshot of this host for more than {$ZOR.SNAPSHOT.AGE.MAX}',
            'opdata': 'age {ITEM.LASTVALUE1}',
            'priority': 'AVERAGE',
            'description': (
                'The job has not stored a snapshot for this host within {$ZOR.SNAPSHOT.AGE.MAX}, or the '
                'store could not be read for that long: the per-client values are stale. Look at the '
                'launch item, the background job\'s log in its state folder (/run/zor_clientes_postgres '
                'for the zabbix user, see the operators\' guide) and the store.'),
            'tags': tags(('scope', 'availability'), ('zor', 'job')),
        }],
    }
    items.insert(2, age)
    return items


# A share's values: the text that each run stores for each share of its host's newest snapshot in
# zor_clientes_partes (one row instead of the share's rows), or, for a host whose newest snapshot
# has none (a run of an earlier version, or a store user that may not write them), the same text
# made from the share's rows. Both are the JSON array that db.odbc.get makes of the rows: every
# value a string as the server writes it, NULL as null. The text is joined by hand: the server's
# JSON functions take twice the time.
SHARE_COLUMNS = ('idcliente', 'valordivida', 'titulosdivida', 'diasatraso')


def share_values_sql(k):
    rows = LATEST.replace('\n', '\n          ')
    fields = " || ',' || ".join(
        f"""'"{c}":' || coalesce('"' || {c} || '"', 'null')""" for c in SHARE_COLUMNS)
    return f"""SELECT coalesce(
         (SELECT p.valores FROM zor_clientes_partes p
          JOIN zor_clientes_hosts h ON h.zoridentification = p.zoridentification AND h.timestamp = p.timestamp
          WHERE p.zoridentification = '{{HOST.HOST}}' AND p.parte = {k}),
         (SELECT '[' || coalesce(string_agg('{{' || {fields} || '}}', ','), '') || ']'
          {rows}
            AND {share_filter(k)})) AS valores
"""


def share_items(k):
    sql = share_values_sql(k)
    return {
        'uuid': uuid(f'item/values/{k}'),
        'name': f'ZOR: client values, share {k:02d} of {SHARES} (raw)',
        'type': 'ODBC',
        'key': values_key(k),
        'delay': '{$ZOR.STORE.INTERVAL}',
        'history': '0',
        'trends': '0',
        'value_type': 'TEXT',
        **odbc_fields(sql),
        'description': (
            f"Debt, invoices and days overdue of the clients of this host's latest snapshot whose id "
            f"modulo {SHARES} is {k}. Master of those clients' items.\n"),
        'tags': tags(('component', 'zor'), ('share', f'{k:02d}')),
    }


# An unchanged list is not processed again until the heartbeat: the LLD worker then has nothing
# to compare. The heartbeat stays well inside the rules' lifetime (1 day).
DISCARD_UNCHANGED = {'type': 'DISCARD_UNCHANGED_HEARTBEAT', 'parameters': ['{$ZOR.DISCOVERY.HEARTBEAT}']}

MACRO_PATHS = [
    ('{#BAIRRO}', '$.bairro'), ('{#CIDADE}', '$.cidade'), ('{#CLIENTE_ID}', '$.idcliente'),
    ('{#CONTATO}', '$.contatocliente'), ('{#CPF_CNPJ}', '$.cpfcnpj'),
    ('{#DATA_CADASTRO}', '$.datacadastro'), ('{#DATA_CRIACAO_TITULO}', '$.datacriacaotitulo'),
    ('{#DIAS_ATRASO}', '$.diasatraso'), ('{#POP}', '$.pop'),
    ('{#PRIMEIRO_VENCIMENTO}', '$.primeirovencimento'), ('{#RAZAOSOCIAL}', '$.razaosocial'),
    ('{#TITULOS_EM_ATRASO}', '$.titulosdivida'), ('{#VALOR_DIVIDA}', '$.valordivida'),
    ('{#ZOR_IDENTIFICATION}', '$.zoridentification'),
]


def discovery_rule(k):
    sql = f"""SELECT idcliente, {client_name('razaosocial')} AS razaosocial,
       coalesce(cpfcnpj, '') AS cpfcnpj, valordivida, titulosdivida,
       coalesce({fitted('contatocliente', NAME_MAX)}, '') AS contatocliente,
       primeirovencimento, diasatraso,
       coalesce({fitted('cidade', TAG_MAX)}, '') AS cidade,
       {fitted("coalesce(nullif(pop, ''), 'Sem pop')", PLACE_MAX)} AS pop,
       coalesce(bairro, '') AS bairro, datacadastro, datacriacaotitulo, zoridentification
{LATEST}
  AND {share_filter(k)}
"""
    master = {'key': values_key(k)}

    def prototype(name, column, label, description, **extra):
        item = {
            'uuid': uuid(f'prototype/{k}/{name}'),
            'name': f'Client {{#CLIENTE_ID}} {{#RAZAOSOCIAL}}: {label}',
            'type': 'DEPENDENT',
            'key': f'zor_clientes.{name}[{{#CLIENTE_ID}},{k}]',
            'delay': '0',
            'history': '31d',
        }
        item.update(extra)
        item['description'] = description
        item['preprocessing'] = [{
            'type': 'JSONPATH',
            'parameters': [f"$[?(@.idcliente == '{{#CLIENTE_ID}}')].{column}.first()"],
            'error_handler': 'CUSTOM_VALUE',
            'error_handler_params': '0',
        }]
        item['master_item'] = master
        item['tags'] = tags(('cliente', '{#CLIENTE_ID}'), ('component', 'zor'), ('pop', '{#POP}'))
        return item

    days = prototype('dias_atraso', 'diasatraso', 'days overdue',
                     'Days since the earliest overdue due date ({#PRIMEIRO_VENCIMENTO}). 0 once the client '
                     'leaves the overdue list.')
    days['trigger_prototypes'] = [{
        'uuid': uuid(f'trigger-prototype/{k}/dias_atraso'),
        'expression': (f'last(/{TEMPLATE}/zor_clientes.dias_atraso[{{#CLIENTE_ID}},{k}])'
                       '>{$ZOR.DIAS_ATRASO.MAX} and {$ZOR.CLIENTE.PROBLEMAS}=1'),
        'name': 'Client {#CLIENTE_ID} {#RAZAOSOCIAL} is more than {$ZOR.DIAS_ATRASO.MAX} days overdue',
        'opdata': '{ITEM.LASTVALUE1} days, debt R$ {#VALOR_DIVIDA}, contact {#CONTATO}',
        'priority': 'INFO',
        'description': ('CPF/CNPJ {#CPF_CNPJ}; {#TITULOS_EM_ATRASO} overdue invoices since '
                        '{#PRIMEIRO_VENCIMENTO}; city {#CIDADE}; POP {#POP}; neighbourhood {#BAIRRO}. '
                        'Off while {$ZOR.CLIENTE.PROBLEMAS} is 0; the host\'s problem "N clients more '
                        'than {$ZOR.DIAS_ATRASO.MAX} days overdue" counts these clients either way.'),
        'manual_close': 'YES',
        'tags': tags(('cidade', '{#CIDADE}'), ('cliente', '{#CLIENTE_ID}'), ('pop', '{#POP}'),
                     ('scope', 'notice'), ('zor', 'cliente')),
    }]
    return {
        'uuid': uuid(f'discovery/{k}'),
        'name': f'ZOR: overdue client discovery, share {k:02d} of {SHARES}',
        'type': 'ODBC',
        'key': discovery_key(k),
        'delay': '{$ZOR.DISCOVERY.INTERVAL}',
        **odbc_fields(sql),
        'lifetime': '1d',
        'preprocessing': [DISCARD_UNCHANGED],
        'description': (
            f"One set of items per overdue client of the latest snapshot whose id modulo {SHARES} is {k} "
            "(the template splits the clients into fixed shares because one master item may carry at "
            "most 29,999 dependent items). Clients absent from the store for a day (the table keeps one "
            "day) are removed."),
        'item_prototypes': [
            prototype('valor_divida', 'valordivida', 'debt',
                      'Sum of the overdue open invoices. CPF/CNPJ {#CPF_CNPJ}; contact {#CONTATO}; city '
                      '{#CIDADE}; POP {#POP}; neighbourhood {#BAIRRO}; contract since {#DATA_CADASTRO}.',
                      value_type='FLOAT', units=MONEY),
            prototype('titulos_divida', 'titulosdivida', 'overdue invoices',
                      'Number of overdue open invoices. First due date {#PRIMEIRO_VENCIMENTO}; oldest '
                      'invoice created {#DATA_CRIACAO_TITULO}.'),
            days,
        ],
        'lld_macro_paths': [{'lld_macro': m, 'path': p} for m, p in MACRO_PATHS],
    }


LOCAIS_KEY = 'db.odbc.get[zor_locais,{$ZOR.STORE.DSN}]'
# The two kinds of place a client's debt is counted in: its POP, and each city of its contracts.
KINDS = [
    # kind, column, placeholder, label, key prefix
    ('pop', 'pop', 'Sem pop', 'POP', 'zor_pop'),
    ('cidade', 'cidade', 'Sem cidade', 'City', 'zor_cidade'),
]


def place_name(label):
    # {#ROTULO} is the name, with "POP " before a POP's name unless it starts with that word
    # already ("POP Rural" stays "POP Rural"); a city's items say "City".
    return '{#ROTULO}' if label == 'POP' else f'{label} {{#ROTULO}}'


def locais_sql():
    # The sums by POP and city come from the run (zor_clientes_locais: one row per POP and city of
    # the host, with the raw sum and greatest value, NULL over no value); the ranking, the limit and
    # the names are written here.
    return f"""WITH somas AS (
    SELECT l.tipo, l.nome, l.clientes, coalesce(l.valordivida, 0) AS valordivida,
           coalesce(l.diasatraso, 0) AS diasatraso,
           row_number() OVER (PARTITION BY l.tipo ORDER BY l.valordivida DESC NULLS LAST, l.nome) AS posicao,
           count(*) OVER (PARTITION BY l.tipo) AS total
    FROM zor_clientes_locais l
    JOIN zor_clientes_hosts h ON h.zoridentification = l.zoridentification AND h.resumo = h.timestamp
    WHERE l.zoridentification = '{{HOST.HOST}}'
), nomes AS (
    SELECT tipo, {fitted('nome', PLACE_MAX)} AS nome,
           {key_text('nome', PLACE_MAX)} AS chave,
           clientes, valordivida, diasatraso, posicao, total
    FROM somas
    WHERE posicao <= {{$ZOR.LOCAIS.MAX}}
)
SELECT tipo, nome, chave,
       CASE WHEN tipo = 'pop' AND nome !~* '^pop\\M' THEN 'POP ' || nome ELSE nome END AS rotulo,
       clientes, valordivida, diasatraso, total
FROM nomes
ORDER BY tipo, posicao
"""


def locais_items():
    master = {
        'uuid': uuid('item/locais'),
        'name': 'ZOR: debt by POP and city (raw)',
        'type': 'ODBC',
        'key': LOCAIS_KEY,
        'delay': '{$ZOR.STORE.INTERVAL}',
        'history': '0',
        'trends': '0',
        'value_type': 'TEXT',
        **odbc_fields(locais_sql()),
        'description': (
            "One row per POP and per city of this host's latest snapshot: clients, debt and greatest\n"
            "days overdue, at most {$ZOR.LOCAIS.MAX} of each kind, the most debt first. A client counts\n"
            "in its POP and in every city of its contracts (cidade holds them joined by \" | \").\n"
            "Master of the POP and city discoveries and of their items.\n"),
        'tags': tags(('component', 'zor')),
    }
    missing_js = """// Each row carries the number of places of its kind; the read returns at most the limit.
var rows = JSON.parse(value), total = {}, shown = {}, missing = 0;
rows.forEach(function (r) {
    total[r.tipo] = +r.total;
    shown[r.tipo] = (shown[r.tipo] || 0) + 1;
});
for (var kind in total) {
    missing += total[kind] - shown[kind];
}
return missing;"""
    items = [master, {
        'uuid': uuid('item/locais/no-items'),
        'name': 'ZOR: POPs and cities without items of their own',
        'type': 'DEPENDENT',
        'key': 'zor_locais.sem_itens',
        'delay': '0',
        'history': '31d',
        'trends': TRENDS,
        'description': ('POPs and cities of the latest snapshot past {$ZOR.LOCAIS.MAX} of their kind (the '
                        'least debt): they count in the totals but get no items of their own. 0 when every '
                        'POP and city has its items.'),
        'preprocessing': [{'type': 'JAVASCRIPT', 'parameters': [missing_js]}],
        'master_item': {'key': LOCAIS_KEY},
        'tags': tags(('component', 'zor')),
    }]
    for kind, _, _, label, _ in KINDS:
        js = f"""var rows = JSON.parse(value).filter(function (r) {{ return r.tipo === '{kind}'; }});
return rows.slice(0, {TOP}).map(function (r) {{
    return 'R$ ' + (+r.valordivida).toFixed(2) + ' | ' + r.clientes + ' clients | ' + r.diasatraso + ' days | ' + r.nome;
}}).join('\\n');"""
        items.append({
            'uuid': uuid(f'item/locais/top/{kind}'),
            'name': f'ZOR: debt by {label.lower() if label == "City" else label}, top {TOP}',
            'type': 'DEPENDENT',
            'key': f'zor_locais.top[{kind}]',
            'delay': '0',
            'history': '7d',
            'trends': '0',
            'value_type': 'TEXT',
            'description': (f'The {TOP} {label}s with the most overdue debt, one a line: debt, clients and '
                            'greatest days overdue.'),
            'preprocessing': [{'type': 'JAVASCRIPT', 'parameters': [js]}],
            'master_item': {'key': LOCAIS_KEY},
            'tags': tags(('component', 'zor')),
        })
    return items


def locais_rule(kind, placeholder, label, prefix):
    master = {'key': LOCAIS_KEY}
    names_js = """return JSON.stringify(JSON.parse(value).map(function (r) {
    return {tipo: r.tipo, nome: r.nome, chave: r.chave, rotulo: r.rotulo};
}));"""

    def prototype(name, column, what, description, **extra):
        item = {
            'uuid': uuid(f'prototype/{kind}/{name}'),
            'name': f'{place_name(label)}: {what}',
            'type': 'DEPENDENT',
            'key': f'{prefix}.{name}[{{#CHAVE}}]',
            'delay': '0',
            'history': '31d',
            'trends': TRENDS,
        }
        item.update(extra)
        item['description'] = description
        item['preprocessing'] = [{
            'type': 'JSONPATH',
            'parameters': [f'$[?(@.tipo == "{kind}" && @.chave == "{{#CHAVE}}")].{column}.first()'],
            'error_handler': 'CUSTOM_VALUE',
            'error_handler_params': '0',
        }]
        item['master_item'] = master
        item['tags'] = tags(('component', 'zor'), (kind, '{#NOME}'))
        return item

    where = 'POP' if kind == 'pop' else 'city'
    return {
        'uuid': uuid(f'discovery/{kind}'),
        'name': f'ZOR: {label} discovery',
        'type': 'DEPENDENT',
        'key': f'zor_locais.discovery[{kind}]',
        'delay': '0',
        'filter': {'conditions': [{'macro': '{#TIPO}', 'value': f'^{kind}$', 'formulaid': 'A'}]},
        'lifetime': '30d',
        'description': (
            f'One item set per {where} of the latest snapshot (at most {{$ZOR.LOCAIS.MAX}}, the most debt '
            f'first), keyed by its name. "{placeholder}" stands for clients without one. A {where} that '
            'leaves the list keeps its items, at 0, for 30 days, so a short absence keeps its history. '
            f'A name longer than {PLACE_MAX} characters, or with a space at either end, is shortened and '
            'marked with " ~" and six hex digits of its md5; so is the key of a name with a backslash, '
            'a double quote or a bracket.'),
        'item_prototypes': [
            prototype('clientes', 'clientes', 'overdue clients',
                      f'Overdue clients of {where} {{#NOME}}.'),
            prototype('valor_divida', 'valordivida', 'overdue debt',
                      f'Sum of the overdue debt of the clients of {where} {{#NOME}}.',
                      value_type='FLOAT', units=MONEY),
            prototype('dias_atraso', 'diasatraso', 'greatest days overdue',
                      f'Days overdue of the client of {where} {{#NOME}} longest overdue.'),
        ],
        'graph_prototypes': [{
            'uuid': uuid(f'graph-prototype/{kind}'),
            'name': f'{place_name(label)}: overdue debt and clients',
            'graph_items': [
                {'color': 'E53935', 'item': {'host': TEMPLATE, 'key': f'{prefix}.valor_divida[{{#CHAVE}}]'}},
                {'sortorder': '1', 'color': '1E88E5', 'yaxisside': 'RIGHT',
                 'item': {'host': TEMPLATE, 'key': f'{prefix}.clientes[{{#CHAVE}}]'}},
            ],
        }],
        'master_item': master,
        'lld_macro_paths': [{'lld_macro': '{#CHAVE}', 'path': '$.chave'},
                            {'lld_macro': '{#NOME}', 'path': '$.nome'},
                            {'lld_macro': '{#ROTULO}', 'path': '$.rotulo'},
                            {'lld_macro': '{#TIPO}', 'path': '$.tipo'}],
        'preprocessing': [{'type': 'JAVASCRIPT', 'parameters': [names_js]}, DISCARD_UNCHANGED],
    }


GRAPHS = [
    # name, [(key, colour, right axis)]
    ('ZOR: total overdue debt', [('zor_clientes.valor_divida.total', 'E53935', False)]),
    ('ZOR: overdue clients', [('zor_clientes.count', '1E88E5', False),
                              ('zor_clientes.acima_limite', 'FB8C00', False)]),
    ('ZOR: days overdue, greatest and median', [('zor_clientes.dias_atraso.max', '8E24AA', False),
                                                ('zor_clientes.dias_atraso.mediana', '43A047', False)]),
]


def graphs():
    out = []
    for name, lines in GRAPHS:
        items = []
        for n, (key, colour, right) in enumerate(lines):
            gi = {}
            if n:
                gi['sortorder'] = str(n)
            gi['color'] = colour
            if right:
                gi['yaxisside'] = 'RIGHT'
            gi['item'] = {'host': TEMPLATE, 'key': key}
            items.append(gi)
        out.append({'uuid': uuid(f'graph/{name}'), 'name': name, 'graph_items': items})
    return out


def widget(kind, name, x, y, width, height, fields):
    return {'type': kind, 'name': name, 'x': str(x), 'y': str(y), 'width': str(width),
            'height': str(height), 'fields': fields}


def item_field(name, key):
    return {'type': 'ITEM', 'name': name, 'value': {'host': TEMPLATE, 'key': key}}


def integer_field(name, value):
    return {'type': 'INTEGER', 'name': name, 'value': str(value)}


# The widgets that a template dashboard takes on 6.0 (clock, graph, graph prototype, item value,
# plain text, URL); 7.0 takes them too and imports plain text as its item history widget.
PLURAL = {'POP': 'POPs', 'City': 'Cities'}
DASHBOARD_NAME = 'ZOR: overdue clients'


def string_field(name, value):
    return {'type': 'STRING', 'name': name, 'value': value}


# The lists: the last value only, with the item's name above the text rather than in a column
# beside it (style 1; 7.0 reads it as its vertical layout), which leaves the text the width.
LIST_FIELDS = [integer_field('show_lines', 1), integer_field('style', 1)]


def dashboard():
    # Sized for the screens of a NOC (1920x1080) and a laptop (1366x768): short headers, the
    # description under each value a few words (the item names would be cut), money with its unit
    # in front, and the lists as wide as they can be, for 7.0 puts time and name columns beside
    # the text.
    w = []
    # header, key, the words under the value
    tiles = [('Clients', 'zor_clientes.count', 'overdue now'),
             ('Debt', 'zor_clientes.valor_divida.total', 'overdue, total'),
             ('Invoices', 'zor_clientes.titulos_divida.total', 'overdue'),
             ('Max days', 'zor_clientes.dias_atraso.max', 'most overdue'),
             ('Snapshot age', 'zor_clientes.snapshot.age', 'since last push'),
             ('Launch report', LAUNCH_KEY, 'empty: all well')]
    for n, (name, key, text) in enumerate(tiles):
        # sizes are percentages of the tile's height: small time and words, a value that fits
        # "R$ 1234567.89" in a sixth of a laptop's screen
        fields = [item_field('itemid', key), integer_field('adv_conf', 1), string_field('description', text),
                  integer_field('desc_size', 12), integer_field('time_size', 10)]
        if key == 'zor_clientes.valor_divida.total':
            # "R$ 2340.00": unit in front, and unit, whole part and decimals of one size
            fields += [integer_field('units_pos', 0), integer_field('units_size', 22),
                       integer_field('value_size', 22), integer_field('decimal_size', 22)]
        else:  # counts and seconds: no decimals
            fields += [integer_field('decimal_places', 0), integer_field('value_size', 30)]
        w.append(widget('ITEM', name, 4 * n, 0, 4, 3, fields))
    for n, (name, _) in enumerate(GRAPHS):
        w.append(widget('GRAPH_CLASSIC', name, 8 * n, 3, 8, 5, [
            {'type': 'GRAPH', 'name': 'graphid', 'value': {'host': TEMPLATE, 'name': name}}]))
    w.append(widget('PLAIN_TEXT', f'Top {TOP}: most days overdue', 0, 8, 24, 5,
                    [item_field('itemids', 'zor_clientes.mais_atrasados')] + LIST_FIELDS))
    for n, (kind, _, _, label, _) in enumerate(KINDS):
        title = f'Top {TOP}: debt by {label.lower() if label == "City" else label}'
        w.append(widget('PLAIN_TEXT', title, 12 * n, 13, 12, 6,
                        [item_field('itemids', f'zor_locais.top[{kind}]')] + LIST_FIELDS))
    for n, (kind, _, _, label, _) in enumerate(KINDS):
        w.append(widget('GRAPH_PROTOTYPE', f'{PLURAL[label]}: debt and clients', 12 * n, 19, 12, 6, [
            {'type': 'GRAPH_PROTOTYPE', 'name': 'graphid',
             'value': {'host': TEMPLATE, 'name': f'{place_name(label)}: overdue debt and clients'}},
            integer_field('columns', 2), integer_field('rows', 2)]))
    return [{'uuid': uuid('dashboard'), 'name': DASHBOARD_NAME, 'pages': [{'widgets': w}]}]


MACROS = [
    ('{$ZOR.DIAS_ATRASO.MAX}', '30', None, 'A client more days overdue than this raises a problem.'),
    ('{$ZOR.CLIENTE.PROBLEMAS}', '1', None,
     '1: a problem per client more than {$ZOR.DIAS_ATRASO.MAX} days overdue (severity Information, tag '
     'zor: cliente). 0: none; the host\'s one problem that counts them stays.'),
    ('{$ZOR.DISCOVERY.HEARTBEAT}', '6h', None,
     'A discovery rule whose list has not changed is processed again only after this long. Keep it '
     'below a day (the lifetime of a client\'s items).'),
    ('{$ZOR.DISCOVERY.INTERVAL}', '1h', None,
     'How often each share\'s discovery rule reads the store for clients that entered or left the '
     'overdue list. A new client gets its items at the next discovery after the job stored it.'),
    ('{$ZOR.ERP.DB}', 'erp', None, 'ERP database name.'),
    ('{$ZOR.ERP.HOST}', '127.0.0.1', None, 'ERP PostgreSQL server, as seen from the Zabbix server or proxy.'),
    ('{$ZOR.ERP.PASSWORD}', None, 'SECRET_TEXT', 'Password of {$ZOR.ERP.USER}. Set it on the host as a secret macro.'),
    ('{$ZOR.ERP.PORT}', '5432', None, 'ERP PostgreSQL port.'),
    ('{$ZOR.ERP.USER}', 'zabbix', None, 'ERP user; it only needs to read the ERP tables.'),
    ('{$ZOR.INTERVAL}', '5m', None,
     'How often the discovery is launched. One run may take up to 300 seconds; a launch while it runs starts nothing.'),
    ('{$ZOR.LOCAIS.MAX}', '500', None,
     'At most this many POPs and this many cities get their own items, the most debt first.'),
    ('{$ZOR.SNAPSHOT.AGE.MAX}', '1h', None,
     'A problem is raised when the job has stored no snapshot of this host for longer than this.'),
    ('{$ZOR.STORE.DB}', 'zabbix_zor', None, 'Store database name (table zor_clientes).'),
    ('{$ZOR.STORE.DSN}', 'zor_store', None,
     "ODBC data source name of the store database in the server's (or proxy's) odbc.ini."),
    ('{$ZOR.STORE.HOST}', '127.0.0.1', None, 'Store PostgreSQL server, as seen from the Zabbix server or proxy.'),
    ('{$ZOR.STORE.INTERVAL}', '5m', None,
     'How often the client values and the snapshot summary are read back from the store through ODBC.'),
    ('{$ZOR.STORE.PASSWORD}', None, 'SECRET_TEXT',
     'Password of {$ZOR.STORE.USER}. Set it on the host as a secret macro. The ODBC items log in with '
     '{$ZOR.STORE.PASSWORD:odbc} when the host defines it, else with this one.'),
    ('{$ZOR.STORE.PORT}', '5432', None, 'Store PostgreSQL port.'),
    ('{$ZOR.STORE.USER}', 'zabbix', None,
     'Store user of the job; it creates and writes the table zor_clientes. The ODBC items read as '
     '{$ZOR.STORE.USER:odbc} (with {$ZOR.STORE.PASSWORD:odbc}) when the host defines that macro: set both to '
     'a role that may only SELECT (the operators\' guide calls it zor_leitor). Without them they read as this user.'),
]


def no_items_trigger():
    clients = f'/{TEMPLATE}/zor_clientes.sem_itens'
    places = f'/{TEMPLATE}/zor_locais.sem_itens'
    return {
        'uuid': uuid('trigger/no-items'),
        'expression': f'last({clients})>0 or last({places})>0',
        'name': 'ZOR: clients, POPs or cities of this host have no items of their own',
        'opdata': '{ITEM.LASTVALUE1} clients, {ITEM.LASTVALUE2} POPs and cities',
        'priority': 'WARNING',
        'description': (
            'The store holds more than the template can give items to: clients past the '
            f'{SHARE_MAX:,} of one of the {SHARES} shares, or POPs and cities past {{$ZOR.LOCAIS.MAX}} '
            'of their kind (those with the least debt). They count in the totals and the dashboard '
            'lists, so the totals and the per-client or per-place items disagree. Raise '
            '{$ZOR.LOCAIS.MAX} (each POP or city costs three items) or split the host; see the '
            "operators' guide."),
        'tags': tags(('scope', 'capacity'), ('zor', 'resumo')),
    }


def template():
    items = [launch_item()] + summary_items() + locais_items() + [share_items(k) for k in range(SHARES)]
    macros = []
    for name, value, kind, description in MACROS:
        m = {'macro': name}
        if value is not None:
            m['value'] = value
        if kind is not None:
            m['type'] = kind
        m['description'] = description
        macros.append(m)
    return {'zabbix_export': {
        'version': '6.0',
        'date': '2024-01-01T00:00:00Z',
        'groups': [{'uuid': '35a25c0f70c6442db18e4dd9312d6b79', 'name': 'Templates/ZOR'}],
        'templates': [{
            'uuid': 'dd9a17859cbf46c6876ebef9382dcc4f',
            'template': TEMPLATE,
            'name': TEMPLATE,
            'description': (
                "Overdue clients of an internet provider's ERP, one discovered item set per client.\n\n"
                '1. The external check "ZOR: launch discovery" starts zor_clientes_postgres in the background\n'
                '   on the Zabbix server or proxy. The job reads the ERP ({$ZOR.ERP.*}) and keeps the overdue\n'
                '   clients in the table zor_clientes of the store database ({$ZOR.STORE.*}), marked with this\n'
                "   host's technical name ({HOST.HOST}).\n"
                f'2. The clients are split into {SHARES} fixed shares by idcliente modulo {SHARES}. For each share,\n'
                '   an ODBC discovery rule reads the share from the store every {$ZOR.DISCOVERY.INTERVAL} and\n'
                '   creates the per-client items, and an ODBC item reads the share\'s values every\n'
                '   {$ZOR.STORE.INTERVAL} for those items. A client\'s item keys carry its id and its share,\n'
                '   both fixed for the client.\n'
                '3. "ZOR: snapshot summary (raw)" gives the totals (clients, debt, invoices, greatest and median\n'
                '   days overdue, clients past {$ZOR.DIAS_ATRASO.MAX} days with one problem per host), the age of\n'
                '   the latest snapshot (with a trigger past {$ZOR.SNAPSHOT.AGE.MAX}) and the titles without a client.\n'
                '4. "ZOR: debt by POP and city (raw)" feeds one item set and graph per POP and per city.\n'
                '5. The dashboard "ZOR: overdue clients" shows them on the host.\n\n'
                'Per-client problems have severity Information and the tag zor: cliente;\n'
                '{$ZOR.CLIENTE.PROBLEMAS} set to 0 turns them off.\n'
                'The launch item is empty when all is well. When the previous background run failed, the next\n'
                'launch shows what it reported (error lines, time-out text) and the trigger fires.\n'
                'Requirements: the program in the ExternalScripts folder, odbc-postgresql and a DSN for the\n'
                "store in the server's odbc.ini, an interface on the host (an agent interface will do).\n"
                'Passwords belong in secret macros.\n'),
            'groups': [{'name': 'Templates/ZOR'}],
            'items': items,
            'discovery_rules': ([discovery_rule(k) for k in range(SHARES)]
                                + [locais_rule(kind, ph, label, prefix) for kind, _, ph, label, prefix in KINDS]),
            'tags': tags(('class', 'software'), ('target', 'zor')),
            'macros': macros,
            'dashboards': dashboard(),
        }],
        'triggers': [no_items_trigger()],
        'graphs': graphs(),
    }}


# ------------------------------------------------------------------ YAML in Zabbix's export style

def scalar(s):
    return "'" + str(s).replace("'", "''") + "'"


def emit(value, indent, out):
    pad = '  ' * indent
    if isinstance(value, dict):
        for key, v in value.items():
            if isinstance(v, (dict, list)):
                out.append(f'{pad}{key}:')
                emit(v, indent + 1, out)
            elif isinstance(v, str) and '\n' in v:
                out.append(f'{pad}{key}: |' + ('' if v.endswith('\n') else '-'))
                for line in v.rstrip('\n').split('\n'):
                    out.append(f'{pad}  {line}' if line else '')
            else:
                out.append(f'{pad}{key}: {scalar(v)}')
        return
    for v in value:
        out.append(f'{pad}-')
        if isinstance(v, (dict, list)):
            emit(v, indent + 1, out)
        else:
            out[-1] = f'{pad}- {scalar(v)}' if not (isinstance(v, str) and '\n' in v) else out[-1]
            if isinstance(v, str) and '\n' in v:
                out[-1] = f'{pad}- |-'
                for line in v.split('\n'):
                    out.append(f'{pad}  {line}' if line else '')


def render():
    out = []
    emit(template(), 0, out)
    return '\n'.join(out) + '\n'


def statements():
    """Every SQL statement that the template's ODBC items and rules run, as (key, SQL) pairs in the
    order of the export, the user macros in it replaced by their defaults ({HOST.HOST} is left
    for the reader to fill in)."""
    defaults = {name: value or '' for name, value, _, _ in MACROS}
    found = []

    def walk(node):
        if isinstance(node, dict):
            key = node.get('key', '')
            if isinstance(key, str) and key.startswith(('db.odbc.get[', 'db.odbc.select[')) and 'params' in node:
                sql = node['params']
                for name, value in defaults.items():
                    sql = sql.replace(name, value)
                found.append((key, sql))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(template())
    return found


def main():
    if '--statements' in sys.argv[1:]:
        # One record per statement: the key, a unit separator, the SQL, a record separator.
        for key, sql in statements():
            sys.stdout.write(f'{key}\x1f{sql}\x1e')
        return 0
    text = render()
    if '--check' in sys.argv[1:]:
        with open(OUTPUT, encoding='utf-8') as f:
            if f.read() != text:
                print(f'{OUTPUT} is not what {sys.argv[0]} writes', file=sys.stderr)
                return 1
        return 0
    with open(OUTPUT, 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
